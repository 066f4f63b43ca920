// The poll cycle against the in-process SDK double: the calls and records of
// each device type, the printed lines and the message; the publish against
// the real broker and against a port where no broker listens.
#include "service/OnLineStat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "mq/RabbitmqClient.h"
#include "sdk_double/SdkDouble.h"
#include "service/StatusMessage.h"
#include "support/IsolatedChild.h"
#include "support/Net.h"
#include "support/TestEnv.h"

namespace {

using sdkdouble::DeviceScript;
using Seq = std::vector<std::string>;

// Builds a device with the given code, address and type. The default password is one of the two
// secrets that Run checks never reach stdout or stderr.
DeviceData Device(const std::string& code, const std::string& ip, int type,
                  const std::string& user = "admin", const std::string& password = "pw-secret-1") {
  DeviceData d;
  d.setDevCode(code);
  d.setIP(ip);
  d.setType(type);
  d.setUsrName(user);
  d.setPasswd(password);
  d.setPort(554);  // never used: every login goes to 8000
  return d;
}

// Holds what one cycle printed to each stream, plus the published message cut out of stdout.
struct CycleOutput {
  std::string out;
  std::string err;
  std::string message;  // the published text, as "strWrite--" shows it
};

class OnLineStatTest : public ::testing::Test {
 protected:
  // Each test starts from an empty double, in UTC so that printed times are fixed, with the broker
  // pointed at a port where nothing listens. Only PublishesTheMessageToTheBroker re-points it at a
  // real broker.
  void SetUp() override {
    sdkdouble::Reset();
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_GT(closed_.port(), 0);
    broker_.host = "127.0.0.1";  // where ClosedPort holds its port
    broker_.port = static_cast<std::int16_t>(closed_.port());
    broker_.user = "mq-user";
    broker_.password = "mq-secret-2";
    broker_.exchange = "ex";
    broker_.routekey = "rk";
    broker_.queue = "q";
  }

  // Runs one cycle with both streams captured. The message is everything after the 10 characters
  // of strWrite-- minus the last character. For a tail of strWrite--X\n\n, the start is at+10 and
  // the length is size-at-11, giving X\n. So the message keeps its own line feed and loses the one
  // that printing added.
  CycleOutput Run(std::list<DeviceData> devices) {
    CycleOutput r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunOnLineStat(devices, "", broker_);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    const std::size_t at = r.out.find("strWrite--");
    if (at != std::string::npos) r.message = r.out.substr(at + 10, r.out.size() - at - 11);
    // Every cycle in every test is checked for a leaked device or broker password in either
    // stream.
    for (const char* secret : {"pw-secret-1", "mq-secret-2"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    return r;
  }

  // The "DeviceStat" entries of a message.
  static std::string Entries(const std::string& message) {
    const std::string head = "{\"DeviceStat\":[";
    const std::size_t end = message.find("],\"DirariziStat\":1,\"GateId\":\"\",\"NvrsLice\":1,");
    // A message of any other shape comes back whole in angle brackets, so the comparison that
    // follows shows it and fails. The tail's fields are part of the match, so changing them breaks
    // every comparison of entries.
    if (message.compare(0, head.size(), head) != 0 || end == std::string::npos) return "<" + message + ">";
    return message.substr(head.size(), end - head.size());
  }

  testenv::ClosedPort closed_;
  BrokerSettings broker_;
};

// A script whose login fails, leaving the given code for NET_DVR_GetLastError.
DeviceScript Failing(unsigned int error) {
  DeviceScript s;
  s.loginOk = false;
  s.loginError = error;
  return s;
}

// Types 0, 1, 4 and 6 report one channel whose state is the login result. They log out and clean
// up even after a failed login, logging out id -1. Types 2 and 3 read the configuration, taking IP
// flags or analog flags, and stop after a failed login with no logout or cleanup. Types 7 and -1
// make no call and give an empty entry.
TEST_F(OnLineStatTest, EachTypeMakesItsCallsLinesAndEntry) {
  DeviceScript ip3;
  ip3.ipCount = 3;
  ip3.ipFlags = {1, 0, 9};
  ip3.analogCount = 2;  // not the kind of a type 2
  DeviceScript analog70;
  analog70.analogCount = 70;
  analog70.analogFlags.assign(64, 1);
  DeviceScript refuses;
  refuses.configOk = false;
  refuses.configError = 23;
  DeviceScript none;  // logs in, reports no channel

  const std::string one = "\"channel\":[{\"channelId\":1,\"stat\":1}],\"stat\":1";
  const std::string zero = "\"channel\":[{\"channelId\":1,\"stat\":0}],\"stat\":0";
  std::string sixtyFour;
  for (int i = 1; i <= 64; ++i) {
    sixtyFour += (i > 1 ? "," : "") + std::string("{\"channelId\":") + std::to_string(i) + ",\"stat\":1}";
  }
  struct Case {
    int type;
    DeviceScript script;
    Seq calls;
    std::vector<int> logoutIds;
    std::string line;  // a probe line that must appear ("" none)
    std::string entry;
  };
  // A refused configuration read still counts the recorder online, with no channel list. A flag of
  // 9 counts as online, and a recorder reporting 70 analog channels gets 64 entries.
  const std::vector<Case> cases = {
      {0, none, {"Init", "Login", "Logout", "Cleanup"}, {100}, "", "{\"Deviceid\":\"d\"," + one + "}"},
      {1, Failing(7), {"Init", "Login", "Logout", "Cleanup"}, {-1}, "Login failed, error code: 7\n",
       "{\"Deviceid\":\"d\"," + zero + "}"},
      {4, Failing(1), {"Init", "Login", "Logout", "Cleanup"}, {-1}, "Login failed, error code: 1\n",
       "{\"Deviceid\":\"d\"," + zero + "}"},
      {6, none, {"Init", "Login", "Logout", "Cleanup"}, {100}, "", "{\"Deviceid\":\"d\"," + one + "}"},
      {2, ip3, {"Init", "Login", "GetDVRConfig", "Logout", "Cleanup"}, {100}, "",
       "{\"Deviceid\":\"d\",\"channel\":[{\"channelId\":1,\"stat\":1},{\"channelId\":2,\"stat\":0},"
       "{\"channelId\":3,\"stat\":1}],\"stat\":1}"},
      {2, Failing(10), {"Init", "Login"}, {}, "Login failed, error code: 10\n", "{\"Deviceid\":\"d\",\"stat\":0}"},
      {2, none, {"Init", "Login", "GetDVRConfig", "Logout", "Cleanup"}, {100}, "",
       "{\"Deviceid\":\"d\",\"stat\":1}"},
      {3, refuses, {"Init", "Login", "GetDVRConfig", "Logout", "Cleanup"}, {100},
       "NET_DVR_GET_IPPARACFG_V40 error, 23\n", "{\"Deviceid\":\"d\",\"stat\":1}"},
      {3, analog70, {"Init", "Login", "GetDVRConfig", "Logout", "Cleanup"}, {100}, "",
       "{\"Deviceid\":\"d\",\"channel\":[" + sixtyFour + "],\"stat\":1}"},
      {3, Failing(7), {"Init", "Login"}, {}, "Login failed, error code: 7\n", "{\"Deviceid\":\"d\",\"stat\":0}"},
      {7, none, {"Init"}, {}, "", "{}"},
      {-1, none, {"Init"}, {}, "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " line " + c.line);
    sdkdouble::Reset();
    sdkdouble::Script("127.0.0.9", c.script);
    const CycleOutput r = Run({Device("d", "127.0.0.9", c.type)});
    EXPECT_EQ(sdkdouble::Sequence(), c.calls);
    std::vector<int> logouts;
    // Every configuration read must use the session id 100 that the successful login gave, channel
    // 0, and the fixed command and size. The buffer and the returned count must be zeroed before
    // the call.
    for (const auto& call : sdkdouble::Calls()) {
      if (call.name == "Logout") logouts.push_back(call.userId);
      if (call.name == "GetDVRConfig") {
        EXPECT_EQ(call.userId, 100);
        EXPECT_EQ(call.command, 1062u);
        EXPECT_EQ(call.channel, 0);
        EXPECT_EQ(call.size, 50792u);
        EXPECT_TRUE(call.bufferZeroed);
        EXPECT_TRUE(call.countZeroed);
      }
    }
    EXPECT_EQ(logouts, c.logoutIds);
    // Each device prints one line with its code, address, type and user and the password masked,
    // whatever the probe's outcome. A probe line must follow it directly.
    const std::string sid = "-sid=d-sip=127.0.0.9-stype=" + std::to_string(c.type) +
                            "------------------------------admin--s---***\n";
    EXPECT_NE(r.out.find(sid), std::string::npos) << r.out;
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find(sid + c.line), std::string::npos) << r.out;
    }
    EXPECT_EQ(Entries(r.message), c.entry);
  }
}

// A type 5 device is probed by ICMP echo alone: online when the host
// answers, offline when it stays silent for the probe's 4 s.
TEST_F(OnLineStatTest, EchoDeviceMakesNoSdkCall) {
  REQUIRE_RAW_SOCKET();
  const std::string sid = "-sid=g-sip=127.0.0.1-stype=5------------------------------admin--s---***\n";
  const auto entry = [](const std::string& s) {
    return "{\"Deviceid\":\"g\",\"channel\":[{\"channelId\":1,\"stat\":" + s +
           "}],\"stat\":" + s + "}";
  };
  // Loopback answers the echo, so the device is online, and the SDK sees only the cycle's Init.
  const CycleOutput r = Run({Device("g", "127.0.0.1", 5)});
  EXPECT_EQ(sdkdouble::Sequence(), Seq{"Init"});
  EXPECT_NE(r.out.find(sid + "----bisOnline--1\n"), std::string::npos) << r.out;
  EXPECT_EQ(Entries(r.message), entry("1"));

  // Silent: a network namespace of its own whose loopback ignores echo
  // requests.
  const std::string report =
      testenv::RunInChild([] { return testenv::EnterIsolatedNetns(true); }, [&] {
        // This runs in a child process inside its own network namespace. Its checks are gathered
        // as text, and the parent asserts on that report.
        testenv::Checks check;
        sdkdouble::Reset();
        // This run waits the probe's full time for an echo reply that never comes.
        const CycleOutput silent = Run({Device("g", "127.0.0.1", 5)});
        check(sdkdouble::Sequence() == Seq{"Init"}, "an SDK call was made");
        check(silent.out.find(sid + "----bisOnline--0\n") != std::string::npos,
              "output: " + silent.out);
        check(Entries(silent.message) == entry("0"), "entry: " + Entries(silent.message));
        return check.failures;
      });
  EXPECT_CHILD_REPORT(report);
}

// The login record: address, port 8000, user, password, synchronous flag,
// and zero everywhere else; texts that just fit go in whole.
TEST_F(OnLineStatTest, LoginRecordBytes) {
  // The expected 416-byte record has the address from byte 0, port 8000 as a native 16-bit value
  // at 130, the user from 132 and the password from 196, with everything else zero. A 128-byte
  // address fills bytes 0 to 127 and leaves 128 and 129 zero. A 63-byte user ends at 194, leaving
  // 195 zero.
  const std::string longest(128, 'a');
  const std::string user63(63, 'u');
  const std::string pass63(63, 'p');
  struct Case {
    std::string ip, user, pass;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.9", "admin", "pw-secret-1"},
                                         {longest, user63, pass63},
                                         {"127.0.0.9", "", ""}}) {
    sdkdouble::Reset();
    DeviceData d = Device("d", c.ip, 0, c.user, c.pass);
    // A device port of 9000 must not reach the record.
    d.setPort(9000);
    Run({d});
    ASSERT_EQ(sdkdouble::Sequence(), (Seq{"Init", "Login", "Logout", "Cleanup"}));
    const sdkdouble::Call& login = sdkdouble::Calls()[1];
    // The device info that the login writes into must also arrive zeroed.
    EXPECT_TRUE(login.deviceInfoZeroed);
    std::vector<std::uint8_t> expected(416, 0);
    std::memcpy(&expected[0], c.ip.data(), c.ip.size());
    const std::uint16_t port = 8000;
    std::memcpy(&expected[130], &port, 2);
    std::memcpy(&expected[132], c.user.data(), c.user.size());
    std::memcpy(&expected[196], c.pass.data(), c.pass.size());
    EXPECT_EQ(login.login, expected) << c.ip;
  }
}

// A text that does not fit its field: no SDK call for the device, which is
// reported offline with a line saying why.
TEST_F(OnLineStatTest, OverLongFieldsSkipTheLogin) {
  struct Case {
    int type;
    std::string ip, user, pass;
    std::string line;
    std::string entry;
  };
  const std::string zero = "{\"Deviceid\":\"x\",\"channel\":[{\"channelId\":1,\"stat\":0}],\"stat\":0}";
  // Each limit is one byte past what LoginRecordBytes accepts: 129 against 128 for the address,
  // and 64 against 63 for the user and the password. A password with an embedded zero byte is
  // refused too. Types 0 and 6 still list channel 1 offline, while types 2 and 3 give a bare stat.
  const std::vector<Case> cases = {
      {0, std::string(129, 'a'), "u", "p", "Login skipped for x: address longer than 128 bytes\n", zero},
      {6, "127.0.0.9", std::string(64, 'u'), "p", "Login skipped for x: user name longer than 63 bytes\n", zero},
      {2, "127.0.0.9", "u", std::string(64, 'p'), "Login skipped for x: password longer than 63 bytes\n",
       "{\"Deviceid\":\"x\",\"stat\":0}"},
      {3, "127.0.0.9", "u", std::string("p\0q", 3), "Login skipped for x: password holds a zero byte\n",
       "{\"Deviceid\":\"x\",\"stat\":0}"},
  };
  for (const Case& c : cases) {
    sdkdouble::Reset();
    const CycleOutput r = Run({Device("x", c.ip, c.type, c.user, c.pass)});
    EXPECT_EQ(sdkdouble::Sequence(), Seq{"Init"}) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // A skipped login must not be reported as a failed one.
    EXPECT_EQ(r.out.find("Login failed"), std::string::npos);
    EXPECT_EQ(Entries(r.message), c.entry);
  }
}

TEST_F(OnLineStatTest, EmptyListPrintsTheCountOnly) {
  // With no device, the whole output is the count line: no connect, no publish and no message, and
  // stderr stays empty. Init is still called.
  const CycleOutput r = Run({});
  EXPECT_EQ(r.out, "m_qlistdevicedata\t=======0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sdkdouble::Sequence(), Seq{"Init"});
}

// A whole cycle over several devices: one Init, logins after earlier
// cleanups, every line in order, and a publish attempt although the broker
// cannot be reached.
TEST_F(OnLineStatTest, WholeCycleWithUnreachableBroker) {
  DeviceScript nvr;
  nvr.ipCount = 2;
  nvr.ipFlags = {0, 1};
  // cam-1 fails and still logs out and cleans up, and nvr-2 reads its configuration. other-3 is
  // type 9 and makes no call. dvr-4 fails as type 3 and stops after Login. cam-5 has no script and
  // logs in, as an unchanged script does.
  sdkdouble::Script("127.0.0.11", Failing(1));
  sdkdouble::Script("127.0.0.12", nvr);
  sdkdouble::Script("127.0.0.14", Failing(7));
  const CycleOutput r = Run({Device("cam-1", "127.0.0.11", 0), Device("nvr-2", "127.0.0.12", 2),
                             Device("other-3", "127.0.0.13", 9), Device("dvr-4", "127.0.0.14", 3),
                             Device("cam-5", "127.0.0.15", 1)});
  EXPECT_EQ(sdkdouble::Sequence(),
            (Seq{"Init", "Login", "Logout", "Cleanup", "Login", "GetDVRConfig", "Logout", "Cleanup",
                 "Login", "Login", "Logout", "Cleanup"}));
  // The client's codes are its own; the cycle prints them, negative here.
  int connectRet = 0;
  int publishRet = 0;
  const std::size_t at = r.out.find("Rabbitmq Connect Ret: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The two codes are read from the output so that the exact comparison below can include them.
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Rabbitmq Connect Ret: %d\nRabbitmq Publish 1 Ret: %d\n",
                        &connectRet, &publishRet), 2) << r.out;
  EXPECT_LT(connectRet, 0);
  EXPECT_LT(publishRet, 0);
  const std::string sid = "------------------------------admin--s---***\n";
  EXPECT_EQ(r.out,
            "m_qlistdevicedata\t=======5\n"
            "-sid=cam-1-sip=127.0.0.11-stype=0" + sid + "Login failed, error code: 1\n"
            "-sid=nvr-2-sip=127.0.0.12-stype=2" + sid +
            "-sid=other-3-sip=127.0.0.13-stype=9" + sid +
            "-sid=dvr-4-sip=127.0.0.14-stype=3" + sid + "Login failed, error code: 7\n"
            "-sid=cam-5-sip=127.0.0.15-stype=1" + sid +
            " MQ NEW Connnect 127.0.0.1--" + std::to_string(closed_.port()) + " ---mq-user---***---ex---rk---q\n"
            "Rabbitmq Connect Ret: " + std::to_string(connectRet) + "\n"
            "Rabbitmq Publish 1 Ret: " + std::to_string(publishRet) + "\n"
            "strWrite--" + r.message + "\n");
  EXPECT_EQ(r.message.substr(0, 15), "{\"DeviceStat\":[");
  EXPECT_EQ(r.message.back(), '\n');
  EXPECT_EQ(Entries(r.message),
            "{\"Deviceid\":\"cam-1\",\"channel\":[{\"channelId\":1,\"stat\":0}],\"stat\":0},"
            "{\"Deviceid\":\"nvr-2\",\"channel\":[{\"channelId\":1,\"stat\":0},{\"channelId\":2,\"stat\":1}],"
            "\"stat\":1},{},{\"Deviceid\":\"dvr-4\",\"stat\":0},"
            "{\"Deviceid\":\"cam-5\",\"channel\":[{\"channelId\":1,\"stat\":1}],\"stat\":1}");
  // The failed connection is reported on stderr.
  EXPECT_NE(r.err.find("amqp socket open failed"), std::string::npos) << r.err;
}

// The published body is the message with its line feed, sent to the
// configured exchange with the configured routing key; the TimeLine is the
// local time of the cycle's start.
TEST_F(OnLineStatTest, PublishesTheMessageToTheBroker) {
  // The queue and routing key get unique names and are bound to amq.topic, so only this cycle's
  // message lands in the queue.
  const std::string queue = testenv::UniqueName("onlinestat-q");
  const std::string key = testenv::UniqueName("onlinestat.rk");
  CRabbitmqClient admin;
  ASSERT_EQ(admin.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(), testenv::MqPassword()), 0);
  ASSERT_EQ(admin.QueueDeclare(queue), 0);
  ASSERT_EQ(admin.QueueBind(queue, "amq.topic", key), 0);

  broker_.host = testenv::kBrokerHost;
  broker_.port = static_cast<std::int16_t>(testenv::kBrokerPort);
  broker_.user = testenv::MqUser();
  broker_.password = testenv::MqPassword();
  broker_.exchange = "amq.topic";
  broker_.routekey = key;
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, so a UTC reading would show
  tzset();
  const std::time_t before = std::time(nullptr);
  const CycleOutput r = Run({Device("cam-\xc3\xa9\"", "127.0.0.9", 0)});
  const std::time_t after = std::time(nullptr);
  EXPECT_NE(r.out.find("Rabbitmq Connect Ret: 0\nRabbitmq Publish 1 Ret: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("---***---amq.topic---"), std::string::npos);
  EXPECT_EQ(r.out.find(testenv::MqPassword()), std::string::npos);

  std::vector<std::string> got;
  timeval wait{5, 0};
  // Waits up to 5 s for one message.
  EXPECT_EQ(admin.Consumer(queue, got, 1, &wait), 0);
  // The queue is deleted before the assertions, so a failed ASSERT, which returns from the test,
  // does not leave it on the broker.
  admin.QueueDelete(queue, 0);
  admin.Disconnect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], r.message);
  ASSERT_FALSE(got[0].empty());
  EXPECT_EQ(got[0].back(), '\n');
  EXPECT_EQ(Entries(got[0]),
            "{\"Deviceid\":\"cam-\\u00e9\\\"\",\"channel\":[{\"channelId\":1,\"stat\":1}],\"stat\":1}");

  // The cycle's start falls in one of the seconds from before to after, each formatted in local
  // time. The message must hold one of them, so a run that crosses a second boundary still passes.
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    allowed.push_back("\"TimeLine\":\"" + FormatTimeLine(local) + "\"");
  }
  bool found = false;
  for (const std::string& a : allowed) found = found || got[0].find(a) != std::string::npos;
  EXPECT_TRUE(found) << got[0];
}

}  // namespace
