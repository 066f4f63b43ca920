// Event messages handed to the notification manager.
//
// XCommon::LMsg is the polymorphic base with the message kind; the manager
// casts a message down by its kind at run time. MsgFaceSnaper (kind 1)
// carries the text that is published unchanged as the message body.
// Messages travel as std::shared_ptr; they are not modified once handed over.
#pragma once

#include <string>
#include <utility>

namespace XCommon {

class LMsg {
 public:
  explicit LMsg(int iKind) : m_iKind(iKind) {}
  virtual ~LMsg() = default;

  int m_iKind;
};

}  // namespace XCommon

// Kind of the face-snapshot message.
inline constexpr int kMsgFaceSnaper = 1;

class MsgFaceSnaper : public XCommon::LMsg {
 public:
  MsgFaceSnaper() : LMsg(kMsgFaceSnaper) {}
  explicit MsgFaceSnaper(std::string strText) : LMsg(kMsgFaceSnaper), m_strText(std::move(strText)) {}

  // Always the empty string.
  std::string ToJson() const { return std::string(); }

  std::string m_strText;
};
