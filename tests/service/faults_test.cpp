// The poll loop under faults of the services around it: the real data store
// on the local MariaDB, the real broker, the SDK stand-in against the device
// simulator, and a poller with a short period. Each scenario breaks one
// service between cycles, checks what the cycles do meanwhile, repairs it and
// checks that the next status message is complete.
//
// These scenarios stop and disturb the shared services, so they run alone.
#include <json/reader.h>
#include <json/value.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "inventory/CMySQLDataBase.h"
#include "inventory/MyCommonData.h"
#include "service/CTimer.h"
#include "support/BrokerQueue.h"
#include "support/DbAdmin.h"
#include "support/DeviceSimulator.h"
#include "support/Net.h"
#include "support/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_routekey = testenv::UniqueName("faults");
    m_dir.Write("config.ini", "[MQ]\nIP=127.0.0.1\nUSER=" + testenv::MqUser() +
                                  "\nPASS=" + testenv::MqPassword() +
                                  "\nExchange=amq.topic\nRoutekey=" + m_routekey +
                                  "\nQueue=faults\n[MYSQL]\nPASS=" + testenv::DbPassword() + "\n");
    ASSERT_TRUE(testenv::ConnectDbAdmin(m_admin, "zor"));
    ASSERT_TRUE(m_admin.Execute("DELETE FROM zor_device_info"));
    m_queue = std::make_unique<testenv::BrokerQueue>("amq.topic", m_routekey);
    ASSERT_TRUE(m_queue->ready());
  }

  void TearDown() override {
    if (m_timer) m_timer->StopTimer();
    testenv::StartBroker();
    testenv::StartDatabase();
    CMySQLDataBase cleanup;
    if (testenv::ConnectDbAdmin(cleanup, "zor")) {
      cleanup.Execute("DELETE FROM zor_device_info");
    }
  }

  void AddDevice(const std::string& code, int type, const std::string& ip,
                 const std::string& user = "", const std::string& pass = "") {
    const std::string sql =
        "INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, USER_NAME, "
        "PASSWORD) VALUES ('" + code + "', 'n', '" + std::to_string(type) + "', '" + ip +
        "', '8000', '" + user + "', '" + pass + "')";
    ASSERT_TRUE(m_admin.Execute(sql.c_str())) << sql;
  }

  // A camera on the simulator that accepts the login, the local host by
  // echo, and a device of a type that is not probed.
  void StandardInventory() {
    m_camAddr = testenv::LoopbackAddr(10);
    m_sim = std::make_unique<testenv::DeviceSimulator>(
        DEVSIM_PATH, std::vector<std::string>{"addr=" + m_camAddr + ",user=admin,pass=cam-pw"});
    ASSERT_TRUE(m_sim->ready());
    AddDevice("cam-1", 0, m_camAddr, "admin", "cam-pw");
    AddDevice("ping-1", 5, "127.0.0.1");
    AddDevice("other-1", 7, "127.0.0.1");
  }

  void StartPoller() {
    // The store connects once per process.
    static const bool connected = CMyCommonData::GetInstance()->ConnectMysql() == 1;
    ASSERT_TRUE(connected);
    m_timer = std::make_unique<CTimer>(0, 200000);  // 200 ms between cycles
    m_timer->StartTimer();
  }

  // The next message within `timeout`; "" when none came.
  std::string NextMessage(std::chrono::milliseconds timeout = 20s) {
    const auto got = m_queue->Get(1, timeout);
    return got.empty() ? std::string() : got[0];
  }

  // Empties the queue of what has arrived so far (cycles come every
  // 200 ms or so, so a quiet 50 ms means the queue is empty).
  void Drain() {
    while (!m_queue->Get(1, 50ms).empty()) {
    }
  }

  // A complete message of StandardInventory: three entries, camera and
  // echo online, the third without members.
  static void ExpectComplete(const std::string& text) {
    ASSERT_FALSE(text.empty()) << "no status message";
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    ASSERT_TRUE(reader.parse(text, root)) << text;
    const Json::Value& devices = root["DeviceStat"];
    ASSERT_EQ(devices.size(), 3u) << text;
    EXPECT_EQ(devices[0]["Deviceid"].asString(), "cam-1");
    EXPECT_EQ(devices[0]["stat"].asInt(), 1) << text;
    EXPECT_EQ(devices[1]["Deviceid"].asString(), "ping-1");
    EXPECT_EQ(devices[1]["stat"].asInt(), 1) << text;
    EXPECT_TRUE(devices[2].isObject() && devices[2].empty()) << text;
  }

  testenv::TempDir m_dir;
  testenv::ScopedCwd m_cwd{m_dir.path()};
  CMySQLDataBase m_admin;
  std::string m_routekey;
  std::string m_camAddr;
  std::unique_ptr<testenv::BrokerQueue> m_queue;
  std::unique_ptr<testenv::DeviceSimulator> m_sim;
  std::unique_ptr<CTimer> m_timer;
};

TEST_F(FaultTest, DatabaseConnectionKilledBetweenCycles) {
  StandardInventory();
  StartPoller();
  ExpectComplete(NextMessage());

  // The store's connection is the only other one to "zor" while this runs.
  ASSERT_TRUE(m_admin.Open(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = 'zor' AND ID <> CONNECTION_ID()"));
  std::vector<std::string> ids;
  while (!m_admin.IsEof()) {
    ids.push_back(m_admin.Field("ID"));
    m_admin.MoveNext();
  }
  m_admin.Close();
  ASSERT_FALSE(ids.empty());
  for (const std::string& id : ids) m_admin.Execute(("KILL " + id).c_str());

  // Every later message is complete: the reload reconnects by itself.
  for (int i = 0; i < 3; ++i) ExpectComplete(NextMessage());
}

TEST_F(FaultTest, DatabaseStoppedForACycle) {
  StandardInventory();
  StartPoller();
  ExpectComplete(NextMessage());

  testenv::StopDatabase();
  Drain();  // what was published before the stop
  EXPECT_EQ(NextMessage(2s), "") << "a cycle without its inventory must send nothing";

  testenv::StartDatabase();
  ExpectComplete(NextMessage(30s));
}

TEST_F(FaultTest, BrokerStoppedForACycle) {
  StandardInventory();
  StartPoller();
  ExpectComplete(NextMessage());

  testing::internal::CaptureStdout();
  testenv::StopBroker();
  std::this_thread::sleep_for(1500ms);  // several cycles with the broker away
  testenv::StartBroker();
  ASSERT_TRUE(m_queue->Reopen());
  const std::string message = NextMessage(30s);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Rabbitmq Connect Ret: -"), std::string::npos) << out;
  EXPECT_NE(out.find("Rabbitmq Publish 1 Ret: -"), std::string::npos) << out;
  ExpectComplete(message);
}

TEST_F(FaultTest, BrokerClosesEveryConnection) {
  StandardInventory();
  StartPoller();
  ExpectComplete(NextMessage());

  testenv::BrokerCtl("close_all_connections fault-test");
  ASSERT_TRUE(m_queue->Reopen());
  ExpectComplete(NextMessage());
}

TEST_F(FaultTest, BrokerBlockingPublishersHoldsACycleOnlyWithinTheTimeouts) {
  StandardInventory();
  StartPoller();
  ExpectComplete(NextMessage());

  testing::internal::CaptureStdout();
  testenv::RaiseBrokerMemoryAlarm();
  std::this_thread::sleep_for(1s);
  // The cycle under the alarm cannot finish its publish; it gives up within
  // the client's time-outs, so the poll thread stops within them too.
  const auto t0 = Clock::now();
  m_timer->StopTimer();
  const auto stopped_after = Clock::now() - t0;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(stopped_after, 40s) << out;

  testenv::LiftBrokerMemoryAlarm();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(m_queue->Reopen());
  m_timer = std::make_unique<CTimer>(0, 200000);
  m_timer->StartTimer();
  ExpectComplete(NextMessage(30s));
}

TEST_F(FaultTest, DevicesThatNeverAnswerAreReportedOfflineAndTheCycleGoesOn) {
  const std::string silent = testenv::LoopbackAddr(20);
  m_sim = std::make_unique<testenv::DeviceSimulator>(
      DEVSIM_PATH, std::vector<std::string>{"addr=" + silent + ",user=a,pass=b,mode=silent",
                                            "addr=" + testenv::LoopbackAddr(21) +
                                                ",user=admin,pass=cam-pw"});
  ASSERT_TRUE(m_sim->ready());
  AddDevice("silent-cam", 0, silent, "a", "b");
  AddDevice("silent-nvr", 2, silent, "a", "b");
  AddDevice("cam-2", 0, testenv::LoopbackAddr(21), "admin", "cam-pw");
  const auto t0 = Clock::now();
  StartPoller();
  const std::string text = NextMessage(30s);
  EXPECT_LT(Clock::now() - t0, 15s);
  Json::Value root;
  ASSERT_TRUE(Json::Reader(Json::Features::strictMode()).parse(text, root)) << text;
  const Json::Value& d = root["DeviceStat"];
  ASSERT_EQ(d.size(), 3u) << text;
  EXPECT_EQ(d[0]["stat"].asInt(), 0);
  EXPECT_EQ(d[0]["channel"][0]["stat"].asInt(), 0);
  EXPECT_EQ(d[1]["stat"].asInt(), 0);
  EXPECT_FALSE(d[1].isMember("channel"));
  EXPECT_EQ(d[2]["stat"].asInt(), 1);
}

TEST_F(FaultTest, DevicesThatCloseInTheMiddleOfAReplyAreReportedAndTheCycleGoesOn) {
  const std::string cutLogin = testenv::LoopbackAddr(22);
  const std::string cutConfig = testenv::LoopbackAddr(23);
  const std::string cam = testenv::LoopbackAddr(24);
  m_sim = std::make_unique<testenv::DeviceSimulator>(
      DEVSIM_PATH, std::vector<std::string>{
                       "addr=" + cutLogin + ",user=a,pass=b,mode=close-midreply",
                       "addr=" + cutConfig + ",user=a,pass=b,ipch=11,mode=close-midconfig",
                       "addr=" + cam + ",user=admin,pass=cam-pw"});
  ASSERT_TRUE(m_sim->ready());
  AddDevice("cut-cam", 0, cutLogin, "a", "b");
  AddDevice("cut-nvr", 2, cutLogin, "a", "b");
  AddDevice("cut-config-nvr", 2, cutConfig, "a", "b");
  AddDevice("cam-3", 0, cam, "admin", "cam-pw");
  const auto t0 = Clock::now();
  StartPoller();
  const std::string text = NextMessage(30s);
  // A cut reply fails at once: no time-out is waited for.
  EXPECT_LT(Clock::now() - t0, 5s);
  Json::Value root;
  ASSERT_TRUE(Json::Reader(Json::Features::strictMode()).parse(text, root)) << text;
  const Json::Value& d = root["DeviceStat"];
  ASSERT_EQ(d.size(), 4u) << text;
  EXPECT_EQ(d[0]["stat"].asInt(), 0) << text;
  EXPECT_EQ(d[0]["channel"][0]["stat"].asInt(), 0) << text;
  EXPECT_EQ(d[1]["stat"].asInt(), 0) << text;
  EXPECT_FALSE(d[1].isMember("channel")) << text;
  // Logged in, then the configuration read broke off: online, no channels.
  EXPECT_EQ(d[2]["stat"].asInt(), 1) << text;
  EXPECT_FALSE(d[2].isMember("channel")) << text;
  EXPECT_EQ(d[3]["stat"].asInt(), 1) << text;
  // The next cycle logs in to the same devices again and gets the same.
  EXPECT_EQ(NextMessage(30s).substr(0, text.find("\"GateId\"")),
            text.substr(0, text.find("\"GateId\"")));
}

}  // namespace
