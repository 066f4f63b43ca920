// DeviceData: one device of the inventory as loaded from the device table
// (code, name, address, port, credentials, type and a few further fields),
// with its list of channels. A plain value record: copies are independent,
// nothing is validated, and it holds no lock (use one copy per thread).
#pragma once

#include <list>
#include <string>

#include "inventory/channeldata.h"

class DeviceData {
 public:
  DeviceData();
  DeviceData(const DeviceData& other);
  DeviceData& operator=(const DeviceData& other) = default;
  ~DeviceData();

  void setDeviceName(std::string name);
  std::string getDeviceName();
  void setIP(std::string ip);
  std::string getIP();
  void setPort(int port);
  int getPort();
  void setUsrName(std::string user);
  std::string getUsrName();
  void setPasswd(std::string password);
  std::string getPasswd();
  void setCount(int count);
  int getCount();
  // The device type selects the probe of the poll cycle.
  void setType(int type);
  int getType();
  void setDevID(std::string id);
  std::string getDevID();
  void setStatus(int status);
  int getStatus();
  void setDevSN(std::string sn);
  std::string getDevSN() const;
  void setDevCode(std::string code);
  std::string getDevCode();
  void setMacInfo(int info);
  int getMacInfo();

 private:
  std::list<ChannelData> m_channels;  // no operation adds to it
  std::string m_deviceName;
  std::string m_ip;
  int m_port;
  std::string m_usrName;
  std::string m_passwd;
  int m_count;
  int m_type;
  std::string m_devID;
  int m_status;
  std::string m_devSN;
  std::string m_devCode;
  int m_macInfo;
};
