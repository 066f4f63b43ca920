// ChannelData: one channel of a device (name, number, stream addresses and a
// few flags). A plain value record: copies are independent, nothing is
// validated, and it holds no lock (use one copy per thread).
#pragma once

#include <string>

class ChannelData {
 public:
  ChannelData();
  ChannelData(const ChannelData& other);
  ChannelData& operator=(const ChannelData& other) = default;
  ~ChannelData();

  void setChannelName(std::string name);
  std::string getChannelName();
  void setChannelNum(int num);
  int getChannelNum();
  void setRtspMain(std::string url);
  std::string getRtspMain();
  void setRtspSub(std::string url);
  std::string getRtspSub();
  void SetUseAnalyse(bool use);
  bool getUseAnalyse();
  void setRealhandle(int handle);
  int getRealhandle();
  void setCamID(int id);
  int getCamID();
  void SetIsUpdata(int flag);
  int getIsUpdata();
  void SetDoRecord(int flag);
  int GetDoRecord();

 private:
  std::string m_channelName;
  int m_channelNum;
  [[maybe_unused]] int m_reserved1;  // carried along by copies, never read
  [[maybe_unused]] int m_reserved2;  // carried along by copies, never read
  std::string m_rtspMain;
  std::string m_rtspSub;
  bool m_useAnalyse;
  [[maybe_unused]] int m_reserved3;  // carried along by copies, never read
  int m_realhandle;
  int m_camID;
  int m_isUpdata;
  int m_doRecord;
};
