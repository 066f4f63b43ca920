/*
 * Defines DeviceData's constructors and accessors: setters store values unchecked (strings moved
 * in) and getters return copies. getDevSN alone is const, so it can be read through a const
 * reference.
 */
#include "inventory/devicedata.h"

#include <utility>

// Defaults a device keeps for any field a loader leaves unset: name "dev001", port 554, count 1,
// type, status and MAC info 0, other strings empty.
DeviceData::DeviceData()
    : m_channels(),
      m_deviceName("dev001"),
      m_ip(),
      m_port(554),
      m_usrName(),
      m_passwd(),
      m_count(1),
      m_type(0),
      m_devID(),
      m_status(0),
      m_devSN(),
      m_devCode(),
      m_macInfo(0) {}

// Member-wise copy, including the whole m_channels list, so copies share no channel records.
DeviceData::DeviceData(const DeviceData& other) = default;
DeviceData::~DeviceData() = default;

void DeviceData::setDeviceName(std::string name) { m_deviceName = std::move(name); }
std::string DeviceData::getDeviceName() { return m_deviceName; }
void DeviceData::setIP(std::string ip) { m_ip = std::move(ip); }
std::string DeviceData::getIP() { return m_ip; }
void DeviceData::setPort(int port) { m_port = port; }
int DeviceData::getPort() { return m_port; }
void DeviceData::setUsrName(std::string user) { m_usrName = std::move(user); }
std::string DeviceData::getUsrName() { return m_usrName; }
void DeviceData::setPasswd(std::string password) { m_passwd = std::move(password); }
std::string DeviceData::getPasswd() { return m_passwd; }
void DeviceData::setCount(int count) { m_count = count; }
int DeviceData::getCount() { return m_count; }
void DeviceData::setType(int type) { m_type = type; }
int DeviceData::getType() { return m_type; }
void DeviceData::setDevID(std::string id) { m_devID = std::move(id); }
std::string DeviceData::getDevID() { return m_devID; }
void DeviceData::setStatus(int status) { m_status = status; }
int DeviceData::getStatus() { return m_status; }
void DeviceData::setDevSN(std::string sn) { m_devSN = std::move(sn); }
std::string DeviceData::getDevSN() const { return m_devSN; }
void DeviceData::setDevCode(std::string code) { m_devCode = std::move(code); }
std::string DeviceData::getDevCode() { return m_devCode; }
void DeviceData::setMacInfo(int info) { m_macInfo = info; }
int DeviceData::getMacInfo() { return m_macInfo; }
