// The data store on the shared "zor" database: the device-list reload and the
// further queries. Every test starts and ends with the three tables empty.
#include "inventory/MyCommonData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InventoryTestDb.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const char* const kTables[] = {"zor_device_info", "zor_channel", "b_device_zor_gateway"};

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Runs `call` with standard output captured and returns what it printed.
// Assertions stay outside the capture so that their messages are seen.
template <typename F>
std::string OutputOf(F call) {
  CaptureStdout();
  call();
  return GetCapturedStdout();
}

class DataStoreTest : public ::testing::Test {
 protected:
  // The store connects once per process, with the password in ./config.ini.
  static void SetUpTestSuite() {
    testenv::TempDir dir;
    dir.Write("config.ini", "[MYSQL]\nPASS=" + testenv::DbPassword() + "\n");
    testenv::ScopedCwd cwd(dir.path());
    EmptyTables();
    CaptureStdout();
    CMyCommonData::GetInstance()->ConnectMysql();
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(out, "ConnectMysql Suss!\n---------0\n");
  }

  static void EmptyTables() {
    invtest::AdminConnection zor("zor");
    ASSERT_TRUE(zor.connected());
    for (const char* table : kTables) zor.Exec(std::string("DELETE FROM ") + table);
  }

  void SetUp() override {
    ASSERT_TRUE(admin.connected());
    EmptyTables();
  }
  void TearDown() override { EmptyTables(); }

  void AddDevice(const std::string& values) {
    admin.Exec("INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, "
               "USER_NAME, PASSWORD, ONLINE) VALUES (" + values + ")");
  }
  void AddChannel(const std::string& values) {
    admin.Exec("INSERT INTO zor_channel (DEVICE_INDEX_CODE, NUMBER, MAIN_RTSP, SUB_RTSP, "
               "CHANNEL_IP, USER_NAME, PASSWORD) VALUES (" + values + ")");
  }

  CMyCommonData* store = CMyCommonData::GetInstance();
  invtest::AdminConnection admin{"zor"};
};

TEST_F(DataStoreTest, ReloadReadsEveryRowByTheColumnRules) {
  struct Row {
    const char* insert;  // INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, USER, PASSWORD, ONLINE
    const char* code;
    const char* name;
    int type;
    const char* ip;
    int port;
    const char* user;
    const char* password;
  };
  const Row rows[] = {
      {"'c-null',NULL,NULL,NULL,NULL,NULL,NULL,0", "c-null", "", 0, "", 0, "", ""},
      {"'c-empty','n','','127.0.0.1','','','',0", "c-empty", "n", 0, "127.0.0.1", 0, "", ""},
      {"'c-letters','n','abc','127.0.0.2','x1','u','p',0", "c-letters", "n", 0, "127.0.0.2", 0,
       "u", "p"},
      {"'c-blank5','cam',' 5','127.0.0.3',' 8000','admin','pw',1", "c-blank5", "cam", 5,
       "127.0.0.3", 8000, "admin", "pw"},
      {"'c-2x','nvr','2x','127.0.0.4','80x','admin','s3cret',0", "c-2x", "nvr", 2, "127.0.0.4", 80,
       "admin", "s3cret"},
      {"'dup','first','-3','127.0.0.5','99999999999','a','b',0", "dup", "first", -3, "127.0.0.5",
       2147483647, "a", "b"},
      {"'dup','second','6','127.0.0.6','0','',NULL,0", "dup", "second", 6, "127.0.0.6", 0, "", ""},
  };
  std::string expectedOut;
  for (const Row& row : rows) {
    AddDevice(row.insert);
    expectedOut += std::string("iSvr_id=") + row.code + "\n";
  }
  expectedOut += "---------7\n";

  std::list<DeviceData> copy;
  EXPECT_EQ(OutputOf([&] { copy = store->getDeviceInfoFromSql(); }), expectedOut);

  std::list<DeviceData>& list = CMyCommonData::m_qlistdevicedata;
  ASSERT_EQ(list.size(), sizeof rows / sizeof rows[0]);
  ASSERT_EQ(copy.size(), list.size());
  auto it = list.begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.insert);
    DeviceData& d = *it++;
    EXPECT_EQ(d.getDevCode(), row.code);
    EXPECT_EQ(d.getDeviceName(), row.name);
    EXPECT_EQ(d.getType(), row.type);
    EXPECT_EQ(d.getIP(), row.ip);
    EXPECT_EQ(d.getPort(), row.port);
    EXPECT_EQ(d.getUsrName(), row.user);
    EXPECT_EQ(d.getPasswd(), row.password);
    EXPECT_EQ(d.getDevID(), "");  // untouched fields keep their defaults
    EXPECT_EQ(d.getCount(), 1);
  }
  EXPECT_EQ(CMyCommonData::GetInstance(), store);
  EXPECT_EQ(store->m_gateid, "");
}

TEST_F(DataStoreTest, EmptyTablePrintsOnlyTheCountLine) {
  AddDevice("'old','n','0','127.0.0.1','8000','u','p',0");
  OutputOf([&] { store->getDeviceInfoFromSql(); });
  ASSERT_EQ(CMyCommonData::m_qlistdevicedata.size(), 1u);

  admin.Exec("DELETE FROM zor_device_info");
  std::list<DeviceData> copy{DeviceData()};
  EXPECT_EQ(OutputOf([&] { copy = store->getDeviceInfoFromSql(); }), "---------0\n");
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(CMyCommonData::m_qlistdevicedata.empty());
}

TEST_F(DataStoreTest, FailedReloadAfterAGoodOneLeavesTheListEmpty) {
  AddDevice("'a','n','0','127.0.0.1','8000','u','p',0");
  EXPECT_EQ(OutputOf([&] { store->getDeviceInfoFromSql(); }), "iSvr_id=a\n---------1\n");

  // Take the table away for one reload; always put it back.
  const std::string hidden = "zor_device_info_hidden";
  admin.Exec("RENAME TABLE zor_device_info TO " + hidden);
  struct Restore {
    invtest::AdminConnection& admin;
    const std::string& hidden;
    ~Restore() { admin.Exec("RENAME TABLE " + hidden + " TO zor_device_info"); }
  } restore{admin, hidden};

  std::list<DeviceData> copy{DeviceData()};
  EXPECT_EQ(OutputOf([&] { copy = store->getDeviceInfoFromSql(); }), "---------0\n");
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(CMyCommonData::m_qlistdevicedata.empty());
  // The store still answers other queries afterwards.
  EXPECT_EQ(store->getDevCode("none"), 0);
}

// Only the password of the address's user part is masked; the host, the
// path and the query stay as they are.
TEST(MaskUrlPasswordTest, MasksExactlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"rtsp://admin:secret@10.0.0.1:554/ch1", "rtsp://admin:***@10.0.0.1:554/ch1"},
      {"admin:secret@10.0.0.1/ch1?next=rtsp://cam", "admin:***@10.0.0.1/ch1?next=rtsp://cam"},
      {"rtsp://admin:secret@h/x@y", "rtsp://admin:***@h/x@y"},
      {"rtsp://admin:p@ss:w@h/x", "rtsp://admin:***@h/x"},
      {"rtsp://admin:@h", "rtsp://admin:***@h"},
      {"rtsp://admin:pa:s/s@w0rd@127.0.0.1:554/a", "rtsp://admin:***@127.0.0.1:554/a"},
      {"rtsp://admin:pw@[::1]:554/a", "rtsp://admin:***@[::1]:554/a"},
      // No password to mask.
      {"rtsp://10.0.0.1:554/a@b", "rtsp://10.0.0.1:554/a@b"},
      {"rtsp://[::1]:554/a@b", "rtsp://[::1]:554/a@b"},
      {"rtsp://admin@h/x:y", "rtsp://admin@h/x:y"},
      {"rtsp://h:554/path:x", "rtsp://h:554/path:x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.shown) << c.url;
}

TEST_F(DataStoreTest, RtspUrlPerStream) {
  AddChannel("'nvr-1',2,'rtsp://127.0.0.1/m1','rtsp://127.0.0.1/s1','127.0.0.1','u','p'");
  AddChannel("'nvr-1',2,'rtsp://127.0.0.1/m2','rtsp://127.0.0.1/s2','127.0.0.1','u','p'");
  AddChannel("'nvr-1',3,'rtsp://127.0.0.1/m3','rtsp://127.0.0.1/s3','127.0.0.1','u','p'");
  // Stream addresses with credentials: the printed line never shows the password.
  const std::string withPassword = "rtsp://admin:pa:s/s@w0rd@127.0.0.1:554/Streaming/101";
  AddChannel("'nvr-1',4," + Quoted(withPassword) +
             ",'rtsp://admin@127.0.0.1/s4','127.0.0.1','u','p'");
  const std::string header = "get device ==nvr-1\n ichannelID ==2\n";
  const std::string zeros = "getStartPlayRtspUrl   00000000000000000000000000000000\n";
  const std::string ones = "getStartPlayRtspUrl   11111111111111111111111111111111111\n";
  struct Case {
    const char* code;
    int channel;
    int stream;
    std::string result;
    std::string out;
  };
  const Case cases[] = {
      {"nvr-1", 2, 0, "rtsp://127.0.0.1/m2",
       header + zeros + "rtspUrl ===rtsp://127.0.0.1/m1\n" + ones + zeros +
           "rtspUrl ===rtsp://127.0.0.1/m2\n" + ones},
      {"nvr-1", 2, 1, "rtsp://127.0.0.1/s2",
       header + "rtspUrl ===rtsp://127.0.0.1/s1\nrtspUrl ===rtsp://127.0.0.1/s2\n"},
      {"nvr-1", 2, 2, "", header},
      {"nvr-1", 9, 0, "", "get device ==nvr-1\n ichannelID ==9\n"},
      {"other", 2, 1, "", "get device ==other\n ichannelID ==2\n"},
      {"nvr-1", 4, 0, withPassword,
       "get device ==nvr-1\n ichannelID ==4\n" + zeros +
           "rtspUrl ===rtsp://admin:***@127.0.0.1:554/Streaming/101\n" + ones},
      {"nvr-1", 4, 1, "rtsp://admin@127.0.0.1/s4",
       "get device ==nvr-1\n ichannelID ==4\nrtspUrl ===rtsp://admin@127.0.0.1/s4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.channel) + " " +
                 std::to_string(c.stream));
    std::string url = "unset";
    EXPECT_EQ(OutputOf([&] { url = store->getStartPlayRtspUrl(c.code, c.channel, c.stream); }),
              c.out);
    EXPECT_EQ(url, c.result);
  }
}

TEST_F(DataStoreTest, GatewayIdAndChannelCredentials) {
  admin.Exec("INSERT INTO b_device_zor_gateway (id, gateway_code) VALUES (7,'gw'),(9,'gw'),"
             "(11,'other')");
  const std::string marker = "zzzzzzzzzz22222222222222222222222222\n";
  int id = -1;
  EXPECT_EQ(OutputOf([&] { id = store->getDevCode("gw"); }), marker + marker);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(OutputOf([&] { id = store->getDevCode("missing"); }), "");
  EXPECT_EQ(id, 0);

  AddChannel("'nvr-1',1,'m','s','127.0.0.10','admin','pw1'");
  AddChannel("'nvr-1',1,'m','s','127.0.0.11',NULL,'pw2'");
  std::string user = "u0", password = "p0", ip = "i0";
  EXPECT_EQ(OutputOf([&] { store->getDevinfo("nvr-1", 1, user, password, ip); }),
            marker + marker);
  EXPECT_EQ(ip, "127.0.0.11");
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "pw2");

  user = "u0", password = "p0", ip = "i0";
  EXPECT_EQ(OutputOf([&] { store->getDevinfo("nvr-1", 2, user, password, ip); }), "");
  EXPECT_EQ(user + password + ip, "u0p0i0");
}

TEST_F(DataStoreTest, OnlineDevicesAndOnlineFlag) {
  std::list<DeviceData> online{DeviceData()};
  EXPECT_EQ(OutputOf([&] { online = store->getOnlineDevice(); }), "");
  EXPECT_TRUE(online.empty());

  AddDevice("'cam-1','n','0','127.0.0.1','8000','u','p',0");
  AddDevice("'cam-2','n','0','127.0.0.2','8000','u','p',0");
  AddDevice("'cam-3','n','0','127.0.0.1','8000','u','p',0");
  online = store->getOnlineDevice();
  ASSERT_EQ(online.size(), 3u);
  EXPECT_EQ(online.front().getIP(), "127.0.0.1");
  EXPECT_EQ(online.front().getDevID(), "cam-1");
  EXPECT_EQ(online.front().getDevCode(), "");  // the code goes to the device ID
  EXPECT_EQ(online.front().getDeviceName(), "dev001");
  EXPECT_EQ(online.back().getDevID(), "cam-3");
  EXPECT_EQ(CMyCommonData::m_onlinedevice.size(), 3u);

  EXPECT_EQ(OutputOf([&] { store->updateDevStat("127.0.0.1", true); }), "");
  struct Expect {
    const char* code;
    int online;
    const char* out;
  };
  const Expect after_on[] = {{"cam-1", 1, "1----------------------\n"},
                             {"cam-2", 0, "0----------------------\n"},
                             {"cam-3", 1, "1----------------------\n"},
                             {"missing", 0, ""}};
  for (const Expect& e : after_on) {
    SCOPED_TRACE(e.code);
    int online_flag = -1;
    EXPECT_EQ(OutputOf([&] { online_flag = store->getStateOnline(e.code, 123); }), e.out);
    EXPECT_EQ(online_flag, e.online);
  }
  store->updateDevStat("127.0.0.1", false);
  int online_flag = -1;
  EXPECT_EQ(OutputOf([&] { online_flag = store->getStateOnline("cam-1", 0); }),
            "0----------------------\n");
  EXPECT_EQ(online_flag, 0);
}

TEST_F(DataStoreTest, ValuesCannotBreakOrWidenTheQuery) {
  const std::string quote = "cam'1";
  const std::string backslash = "cam\\";
  AddDevice(Quoted(quote) + ",'n','0','127.0.0.7','8000','u','p',1");
  AddDevice(Quoted(backslash) + ",'n','0','127.0.0.8','8000','u','p',2");
  AddDevice("'cam','n','0','127.0.0.9','8000','u','p',3");
  struct Case {
    std::string code;
    int online;
  };
  const Case cases[] = {
      {quote, 1},
      {backslash, 2},
      {"cam", 3},
      {"x' OR '1'='1", 0},               // no widening to every row
      {"cam\\' OR ONLINE>0 -- ", 0},
      {std::string("cam\0' OR '1'='1", 15), 0},  // a NUL byte neither cuts nor widens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.substr(0, 40));
    int online = -1;
    OutputOf([&] { online = store->getStateOnline(c.code, 0); });
    EXPECT_EQ(online, c.online);
  }

  // An update by an address that tries to reach other rows changes nothing.
  store->updateDevStat("127.0.0.7' OR '1'='1", false);
  int online[2] = {-1, -1};
  OutputOf([&] {
    online[0] = store->getStateOnline(quote, 0);
    online[1] = store->getStateOnline("cam", 0);
  });
  EXPECT_EQ(online[0], 1);
  EXPECT_EQ(online[1], 3);

  AddChannel(Quoted(quote) + ",1,'rtsp://127.0.0.1/q','s','127.0.0.7','u','p'");
  std::string urls[2];
  OutputOf([&] {
    urls[0] = store->getStartPlayRtspUrl(quote, 1, 0);
    urls[1] = store->getStartPlayRtspUrl("x' OR '1'='1", 1, 0);
  });
  EXPECT_EQ(urls[0], "rtsp://127.0.0.1/q");
  EXPECT_EQ(urls[1], "");
  admin.Exec("INSERT INTO b_device_zor_gateway (id, gateway_code) VALUES (5," + Quoted(backslash) +
             ")");
  int ids[2] = {-1, -1};
  OutputOf([&] {
    ids[0] = store->getDevCode(backslash);
    ids[1] = store->getDevCode("' OR ''='");
  });
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 0);
}

// A query is sent only when it fits the 2,048-byte query buffer with its
// terminating NUL, so at most 2,047 bytes. The values below make a lookup's
// and an update's query exactly 2,047 and 2,048 bytes long.
TEST_F(DataStoreTest, QueriesLongerThan2047BytesAreNotSent) {
  const std::string lookup = "select ONLINE from zor_device_info where INDEX_CODE=''";
  const std::string update = "update zor_device_info set ONLINE=0 where DEVICE_IP=''";
  const std::string fitCode(2047 - lookup.size(), 'c');
  const std::string longCode(2048 - lookup.size(), 'c');
  const std::string fitIp(2047 - update.size(), '1');
  const std::string longIp(2048 - update.size(), '1');
  AddDevice("'" + fitCode + "','n','0','127.0.0.1','8000','u','p',5");
  AddDevice("'" + longCode + "','n','0','127.0.0.1','8000','u','p',6");
  AddDevice("'ip-fit','n','0','" + fitIp + "','8000','u','p',1");
  AddDevice("'ip-long','n','0','" + longIp + "','8000','u','p',1");

  int online[4] = {-1, -1, -1, -1};
  OutputOf([&] {
    online[0] = store->getStateOnline(fitCode, 0);
    online[1] = store->getStateOnline(longCode, 0);
    store->updateDevStat(fitIp, false);
    store->updateDevStat(longIp, false);
    online[2] = store->getStateOnline("ip-fit", 0);
    online[3] = store->getStateOnline("ip-long", 0);
  });
  EXPECT_EQ(online[0], 5) << "2,047-byte lookup not sent";
  EXPECT_EQ(online[1], 0) << "2,048-byte lookup sent";
  EXPECT_EQ(online[2], 0) << "2,047-byte update not sent";
  EXPECT_EQ(online[3], 1) << "2,048-byte update sent";
}

}  // namespace
