/*
 * Defines ChannelData's constructors and accessors: each setter stores its argument unchecked
 * (strings moved in) and each getter returns a copy.
 */
#include "inventory/channeldata.h"

#include <utility>

// New channels start with number -1 and real handle -1, the remaining integers at 0, the analyse
// flag false and empty strings.
ChannelData::ChannelData()
    : m_channelName(),
      m_channelNum(-1),
      m_reserved1(0),
      m_reserved2(0),
      m_rtspMain(),
      m_rtspSub(),
      m_useAnalyse(false),
      m_reserved3(0),
      m_realhandle(-1),
      m_camID(0),
      m_isUpdata(0),
      m_doRecord(0) {}

// Member-wise copy, so the copy's strings and flags are independent of the source.
ChannelData::ChannelData(const ChannelData& other) = default;
ChannelData::~ChannelData() = default;

void ChannelData::setChannelName(std::string name) { m_channelName = std::move(name); }
std::string ChannelData::getChannelName() { return m_channelName; }
void ChannelData::setChannelNum(int num) { m_channelNum = num; }
int ChannelData::getChannelNum() { return m_channelNum; }
void ChannelData::setRtspMain(std::string url) { m_rtspMain = std::move(url); }
std::string ChannelData::getRtspMain() { return m_rtspMain; }
void ChannelData::setRtspSub(std::string url) { m_rtspSub = std::move(url); }
std::string ChannelData::getRtspSub() { return m_rtspSub; }
void ChannelData::SetUseAnalyse(bool use) { m_useAnalyse = use; }
bool ChannelData::getUseAnalyse() { return m_useAnalyse; }
void ChannelData::setRealhandle(int handle) { m_realhandle = handle; }
int ChannelData::getRealhandle() { return m_realhandle; }
void ChannelData::setCamID(int id) { m_camID = id; }
int ChannelData::getCamID() { return m_camID; }
void ChannelData::SetIsUpdata(int flag) { m_isUpdata = flag; }
int ChannelData::getIsUpdata() { return m_isUpdata; }
void ChannelData::SetDoRecord(int flag) { m_doRecord = flag; }
int ChannelData::GetDoRecord() { return m_doRecord; }
