// CMyCommonData: the data store, the daemon's one access point to its device
// database. It owns the single database connection of the process and the
// mutex that serialises every query on it, keeps the device list
// m_qlistdevicedata (rebuilt from table zor_device_info on each reload) and
// offers further lookups on devices, channels and gateways.
//
// Thread rules: GetInstance(), ConnectMysql() and ConnectMysqlEXEC() take no
// lock and run on the main thread before other threads use the store. Every
// query operation holds m_mutex from before it builds its query until it has
// closed its result and made its return value; those may run on any thread.
// m_qlistdevicedata is rewritten only by getDeviceInfoFromSql() (the poll
// thread after start-up), which is also the thread that walks it.
//
// Failed queries end as when no row matched (empty list, "", 0, out-arguments
// untouched). The store is never destroyed.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "inventory/CMySQLDataBase.h"
#include "inventory/devicedata.h"

// A stream address as it may be logged: the password of its user:password@
// part shows as "***", empty passwords included; all else stays. The
// authority starts after "scheme://" (at 0 when the text starts with no
// scheme) and ends at the first '/'; its last '@' ends the user part, whose
// first ':' starts the password. An authority without '@' that is no
// host[:port] holds a password with a '/' of its own: it is masked up to the
// last '@' of the address, so that none of it shows. Pure; any thread.
std::string MaskUrlPassword(const std::string& url);

class CMyCommonData {
 public:
  // The daemon's database login, fixed: TCP to kHost:kPort as kUser, database
  // kDatabase; the password comes from the settings file.
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr const char* kUser = "root";
  static constexpr const char* kDatabase = "zor";
  static constexpr int kPort = 3306;

  // Creates the store on the first call (unconnected); later calls return the
  // same pointer. Not locked: first call before other threads exist.
  static CMyCommonData* GetInstance();

  ~CMyCommonData();
  CMyCommonData(const CMyCommonData&) = delete;
  CMyCommonData& operator=(const CMyCommonData&) = delete;

  // Connects to 127.0.0.1:3306, user "root", database "zor", with the
  // password of the settings file, retrying every 10 seconds ("Failed") until
  // connected; then prints "ConnectMysql Suss!", loads the device list once
  // and returns 1. Must not be called while connected.
  int ConnectMysql();

  // Clears and reloads m_qlistdevicedata from zor_device_info, printing
  // "iSvr_id=<code>" per device and "---------<count>"; returns a copy.
  // A failed query leaves the list empty.
  std::list<DeviceData> getDeviceInfoFromSql();

  // Prints its four strings (each cut to 31 characters) and connects like
  // ConnectMysql(); returns 1 once connected. No lock.
  int ConnectMysqlEXEC(std::string a, std::string b, std::string c, std::string d);

  // RTSP address of a device's channel: stream 0 main, 1 sub; "" otherwise
  // or when no row matches. The printed address shows "***" in place of a
  // password that it carries; the returned one is whole.
  std::string getStartPlayRtspUrl(std::string devCode, int channel, int stream);
  // Id of the gateway with that code, or 0.
  int getDevCode(std::string gatewayCode);
  // Channel credentials and address; untouched when no row matches.
  void getDevinfo(std::string devCode, int channel, std::string& user, std::string& password,
                  std::string& ip);
  // Address and code (as device ID) of every device; a copy of m_onlinedevice.
  std::list<DeviceData> getOnlineDevice();
  // Sets ONLINE to 1 or 0 for every device at that address; not reported.
  void updateDevStat(std::string ip, bool online);
  // ONLINE of the device with that code, or 0. The int is not read.
  int getStateOnline(std::string devCode, int unused);

  // Gateway identifier, copied into the status message. Never assigned: "".
  std::string m_gateid;

  // The device list; rebuilt by getDeviceInfoFromSql(), walked by the poll
  // cycle on the same thread after the reload.
  static std::list<DeviceData> m_qlistdevicedata;
  // Filled only by getOnlineDevice(), under m_mutex.
  static std::list<DeviceData> m_onlinedevice;

 private:
  CMyCommonData();

  // Connects m_mysqldb once with the fixed values and `password`.
  bool ConnectOnce(const std::string& password);
  // Opens "select * from zor_device_info" (the whole device table) on the
  // connection; the caller holds m_mutex and closes the result.
  bool OpenDeviceTable();
  // Opens the rows of zor_channel for one device code (escaped) and channel
  // number; false when the query cannot be built or is rejected. The caller
  // holds m_mutex and closes the result.
  bool OpenChannelRows(const std::string& devCode, int channel);
  // Builds "prefix'escaped value'suffix" into a 2,048-byte query buffer.
  // False (nothing to send) when escaping fails or the text would not fit.
  bool BuildQuery(const std::string& prefix, const std::string& value, const std::string& suffix,
                  char (&buffer)[2048]);

  static CMyCommonData* _pInstance;

  CMySQLDataBase m_mysqldb;  // the one connection; used under m_mutex
  std::mutex m_mutex;
};
