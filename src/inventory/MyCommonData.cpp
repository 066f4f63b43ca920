/*
 * Implements the data store over one CMySQLDataBase connection, plus the address masking used when
 * logging stream addresses. ConnectMysql (or ConnectMysqlEXEC) connects first. After that, each
 * query method locks m_mutex, builds its text with BuildQuery so the value is escaped on that
 * connection, and opens or executes it. It then reads the rows through Field and MoveNext, and
 * calls Close before unlocking. Where several rows match, a lookup keeps the values of the last
 * row read; integer columns go through ReadInt, so NULL or non-numeric text reads as 0.
 */
#include "inventory/MyCommonData.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Settings.h"

namespace {

// Seconds between connection attempts in ConnectMysql, and before ConnectMysqlEXEC hands over to
// it.
const unsigned kRetrySeconds = 10;

// The retry pause; a signal that interrupts sleep() does not shorten it.
void PauseBeforeRetry() {
  // sleep() returns the seconds still left when a signal wakes it, so the loop sleeps again for
  // just that remainder until it returns 0.
  unsigned left = kRetrySeconds;
  while (left > 0) left = sleep(left);
}

// Integer columns read like atoi: leading white space, an optional sign and
// the digits up to the first other character; no number reads as 0. Values
// beyond the int range are clamped instead of overflowing.
int ReadInt(const char* text) {
  // strtoll saturates at LLONG_MAX or LLONG_MIN on overflow, so "99999999999" comes out as INT_MAX
  // rather than wrapping; the empty string given for a NULL column reads as 0.
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Where the authority of `url` starts: after "scheme://" when the text begins
// with a scheme (a letter, then letters, digits, '+', '-' or '.'), else at 0.
std::string::size_type AuthorityStart(const std::string& url) {
  std::string::size_type i = 0;
  // A text that does not start with a letter cannot carry a scheme, e.g. "[::1]:554/x" or "/path",
  // so the authority starts at 0.
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  // Only a scheme followed by "://" counts: for "host:554/x" the scan stops at the ':' at index 4,
  // ":55" is not "://", and 0 is returned.
  return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

// True when `text` reads as host[:port]: a name or address without ':', or
// an address in brackets, then nothing or ':' and digits.
bool IsHostAndPort(const std::string& text) {
  std::string::size_type rest = 0;
  if (!text.empty() && text[0] == '[') {
    // Bracketed address such as "[::1]:554": rest moves just past ']', to index 5, where only ':'
    // and digits may follow.
    rest = text.find(']');
    if (rest == std::string::npos) return false;
    ++rest;
  } else {
    rest = text.find(':');
    if (rest == std::string::npos) return true;
  }
  if (rest == text.size()) return true;
  if (text[rest] != ':') return false;
  // An empty port after ':' ("host:") passes, since the loop then checks no characters.
  for (std::string::size_type i = rest + 1; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::string MaskUrlPassword(const std::string& url) {
  const std::string::size_type start = AuthorityStart(url);
  std::string::size_type end = url.find('/', start);
  if (end == std::string::npos) end = url.size();
  const std::string authority = url.substr(start, end - start);
  std::string::size_type at = authority.rfind('@');
  if (at != std::string::npos) {
    // rfind gave an index inside the authority; adding start turns it into an index into url for
    // the final substr.
    at += start;
  } else if (!IsHostAndPort(authority)) {
    // No '@' before the first '/', yet no host either: a password that holds
    // a '/' of its own. Mask up to the last '@', so that none of it shows.
    at = url.rfind('@');
    if (at == std::string::npos || at < end) return url;
  } else {
    return url;  // no credentials
  }
  const std::string::size_type colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;  // a user without password
  return url.substr(0, colon + 1) + kMaskedPassword + url.substr(at);
}

CMyCommonData* CMyCommonData::_pInstance = nullptr;
std::list<DeviceData> CMyCommonData::m_qlistdevicedata;
std::list<DeviceData> CMyCommonData::m_onlinedevice;

CMyCommonData::CMyCommonData() : m_gateid(), m_mysqldb(), m_mutex() {}

CMyCommonData::~CMyCommonData() = default;

CMyCommonData* CMyCommonData::GetInstance() {
  if (_pInstance == nullptr) _pInstance = new CMyCommonData();
  return _pInstance;
}

bool CMyCommonData::ConnectOnce(const std::string& password) {
  return m_mysqldb.Connect(kHost, kUser, password.c_str(), kDatabase, kPort);
}

int CMyCommonData::ConnectMysql() {
  // Read once per call, so every retry uses the same password.
  const std::string password = ReadDatabasePassword();
  while (!ConnectOnce(password)) {
    std::printf("Failed\n");
    // Flushed so the line shows at once even when stdout is block-buffered (a pipe or file),
    // before the 10-second pause.
    std::fflush(stdout);
    PauseBeforeRetry();
  }
  std::printf("ConnectMysql Suss!\n");
  // Takes m_mutex itself; its returned copy is dropped, since the static list is what callers use.
  getDeviceInfoFromSql();
  return 1;
}

bool CMyCommonData::OpenDeviceTable() {
  char query[2048];
  std::memset(query, 0, sizeof query);
  std::snprintf(query, sizeof query, "%s", "select * from zor_device_info");
  return m_mysqldb.Open(query);
}

std::list<DeviceData> CMyCommonData::getDeviceInfoFromSql() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Cleared before the query, so a failed Open leaves the list empty rather than stale.
  m_qlistdevicedata.clear();
  if (OpenDeviceTable()) {
    while (!m_mysqldb.IsEof()) {
      DeviceData device;
      // Field gives "" for a missing column or NULL value, so every setter receives a string;
      // count, status, ID and serial number keep their constructor defaults.
      device.setDevCode(m_mysqldb.Field("INDEX_CODE"));
      device.setDeviceName(m_mysqldb.Field("NAME"));
      device.setType(ReadInt(m_mysqldb.Field("TYPE")));
      device.setIP(m_mysqldb.Field("DEVICE_IP"));
      device.setPort(ReadInt(m_mysqldb.Field("DEVICE_PORT")));
      device.setUsrName(m_mysqldb.Field("USER_NAME"));
      device.setPasswd(m_mysqldb.Field("PASSWORD"));
      m_qlistdevicedata.push_back(device);
      std::printf("iSvr_id=%s\n", device.getDevCode().c_str());
      m_mysqldb.MoveNext();
    }
  }
  // Reached on both paths; Close has nothing to release when Open failed.
  m_mysqldb.Close();
  std::printf("---------%d\n", static_cast<int>(m_qlistdevicedata.size()));
  return m_qlistdevicedata;
}

bool CMyCommonData::BuildQuery(const std::string& prefix, const std::string& value,
                               const std::string& suffix, char (&buffer)[2048]) {
  // Zeroing first keeps the copied text NUL-terminated, because the size check below always leaves
  // at least one zero byte.
  std::memset(buffer, 0, sizeof buffer);
  std::string escaped;
  if (!m_mysqldb.EscapeString(value, &escaped)) return false;
  const std::string text = prefix + "'" + escaped + "'" + suffix;
  // With 2,048 bytes, 2,047 characters is the longest text accepted; longer text is refused whole
  // rather than cut.
  if (text.size() >= sizeof buffer) return false;  // would not fit: not sent
  std::memcpy(buffer, text.data(), text.size());
  return true;
}

int CMyCommonData::ConnectMysqlEXEC(std::string a, std::string b, std::string c, std::string d) {
  char sa[32], sb[32], sc[32], sd[32];
  // snprintf into 32 bytes keeps at most 31 characters and always terminates; the cut affects only
  // the printed line.
  std::snprintf(sa, sizeof sa, "%s", a.c_str());
  std::snprintf(sb, sizeof sb, "%s", b.c_str());
  std::snprintf(sc, sizeof sc, "%s", c.c_str());
  std::snprintf(sd, sizeof sd, "%s", d.c_str());
  std::printf("-------%s----%s----%s----%s\n", sa, sb, sc, sd);
  // One direct attempt; on failure it pauses and hands over to ConnectMysql, which retries without
  // end and also loads the device list, whereas a first-try success loads nothing.
  if (!ConnectOnce(ReadDatabasePassword())) {
    std::printf("Failed\n");
    std::printf("ConnectMysql Failed!\n");
    std::fflush(stdout);
    PauseBeforeRetry();
    ConnectMysql();
  }
  std::printf("Suss\n");
  return 1;
}

bool CMyCommonData::OpenChannelRows(const std::string& devCode, int channel) {
  char query[2048];
  char suffix[32];
  // " and NUMBER=" plus at most 11 characters of an int fits in the 32 bytes.
  std::snprintf(suffix, sizeof suffix, " and NUMBER=%d", channel);
  return BuildQuery("select * from zor_channel where DEVICE_INDEX_CODE=", devCode, suffix, query) &&
         m_mysqldb.Open(query);
}

std::string CMyCommonData::getStartPlayRtspUrl(std::string devCode, int channel, int stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::printf("get device ==%s\n ichannelID ==%d\n", devCode.c_str(), channel);
  std::string url;
  // Other stream values skip the query; url stays "".
  if (stream == 0 || stream == 1) {
    if (OpenChannelRows(devCode, channel)) {
      while (!m_mysqldb.IsEof()) {
        if (stream == 0) {
          std::printf("getStartPlayRtspUrl   00000000000000000000000000000000\n");
          // Each matching row overwrites url, so with several rows the last row's address is
          // returned.
          url = m_mysqldb.Field("MAIN_RTSP");
          m_mysqldb.MoveNext();
          // Only the masked form reaches the log; the caller receives the whole address.
          std::printf("rtspUrl ===%s\n", MaskUrlPassword(url).c_str());
          std::printf("getStartPlayRtspUrl   11111111111111111111111111111111111\n");
        } else {
          url = m_mysqldb.Field("SUB_RTSP");
          m_mysqldb.MoveNext();
          std::printf("rtspUrl ===%s\n", MaskUrlPassword(url).c_str());
        }
      }
    }
  }
  m_mysqldb.Close();
  return url;
}

int CMyCommonData::getDevCode(std::string gatewayCode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int id = 0;
  char query[2048];
  if (BuildQuery("select * from b_device_zor_gateway where gateway_code=", gatewayCode, "",
                 query) &&
      m_mysqldb.Open(query)) {
    while (!m_mysqldb.IsEof()) {
      std::printf("zzzzzzzzzz22222222222222222222222222\n");
      // A NULL or non-numeric id reads as 0, the same result as no matching gateway.
      id = ReadInt(m_mysqldb.Field("id"));
      m_mysqldb.MoveNext();
    }
  }
  m_mysqldb.Close();
  return id;
}

void CMyCommonData::getDevinfo(std::string devCode, int channel, std::string& user,
                               std::string& password, std::string& ip) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (OpenChannelRows(devCode, channel)) {
    while (!m_mysqldb.IsEof()) {
      std::printf("zzzzzzzzzz22222222222222222222222222\n");
      // Written per row, so the out-arguments end with the last row's values and stay as passed
      // when no row matches.
      ip = m_mysqldb.Field("CHANNEL_IP");
      user = m_mysqldb.Field("USER_NAME");
      password = m_mysqldb.Field("PASSWORD");
      m_mysqldb.MoveNext();
    }
  }
  m_mysqldb.Close();
}

std::list<DeviceData> CMyCommonData::getOnlineDevice() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onlinedevice.clear();
  // push_back and the string copies can throw bad_alloc; catching it keeps the rows added so far
  // and still lets Close run under the lock.
  try {
    if (OpenDeviceTable()) {
      while (!m_mysqldb.IsEof()) {
        DeviceData device;
        device.setIP(m_mysqldb.Field("DEVICE_IP"));
        device.setDevID(m_mysqldb.Field("INDEX_CODE"));
        m_onlinedevice.push_back(device);
        m_mysqldb.MoveNext();
      }
    }
  } catch (const std::bad_alloc&) {
    std::printf("old\n");
  }
  m_mysqldb.Close();
  return m_onlinedevice;
}

void CMyCommonData::updateDevStat(std::string ip, bool online) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char query[2048];
  const std::string prefix = std::string("update zor_device_info set ONLINE=") +
                             (online ? "1" : "0") + " where DEVICE_IP=";
  // Neither a failed BuildQuery (nothing sent) nor Execute's result reaches the caller.
  if (BuildQuery(prefix, ip, "", query)) m_mysqldb.Execute(query);
  // Releases any result and query text kept by an earlier Open; Execute itself keeps no result.
  m_mysqldb.Close();
}

int CMyCommonData::getStateOnline(std::string devCode, int /*unused*/) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int online = 0;
  char query[2048];
  if (BuildQuery("select ONLINE from zor_device_info where INDEX_CODE=", devCode, "", query) &&
      m_mysqldb.Open(query)) {
    while (!m_mysqldb.IsEof()) {
      online = ReadInt(m_mysqldb.Field("ONLINE"));
      std::printf("%d----------------------\n", online);
      m_mysqldb.MoveNext();
    }
  }
  m_mysqldb.Close();
  return online;
}
