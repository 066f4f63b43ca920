// The notification manager when the broker drops every connection or stops.
// These cases disturb the shared broker: they run alone, and the broker is
// started again whatever happens.
#include "mq/Notify2MqManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Notify2MqManager_testutil.h"
#include "support/BrokerQueue.h"
#include "support/TestEnv.h"

namespace {

using notifytest::CountLines;
using notifytest::Manager;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using notifytest::kSeparator;

class Notify2MqManagerBrokerTest : public notifytest::ManagerTest {
 protected:
  // Starts the broker again on every way out of a test.
  void TearDown() override { testenv::StartBroker(); }
};

TEST_F(Notify2MqManagerBrokerTest, MessageAfterBrokerClosedEveryConnectionStillArrives) {
  InitWith(testenv::MqPassword());  // one idle connection
  ASSERT_EQ(notifytest::OwnBrokerPorts().size(), 1u);
  testenv::BrokerCtl("close_all_connections 'devstatd test'");
  // The broker has sent its close; our side learns of it on next use.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  testenv::LogCapture capture;
  CaptureStdout();
  Manager()->Push(std::make_shared<MsgFaceSnaper>("after-close"));
  EXPECT_EQ(queue.Get(1, std::chrono::seconds(20)), std::vector<std::string>{"after-close"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string out = GetCapturedStdout();
  // The dead connection is given up unused; a new one publishes.
  EXPECT_EQ(CountLines(out, kSeparator), 1) << out;
  EXPECT_EQ(CountLines(out, "Rabbitmq Connect Ret: 0"), 1) << out;
  EXPECT_EQ(CountLines(out, "Rabbitmq Publish 1 Ret: 0"), 1) << out;
  EXPECT_TRUE(RecordsStartingWith(capture, "[Fatal]").empty());
}

TEST_F(Notify2MqManagerBrokerTest, BrokerDownAllFiveAttemptsFailThenFatalRecord) {
  InitWith(testenv::MqPassword());
  testenv::StopBroker();
  testenv::LogCapture capture;
  CaptureStdout();
  Manager()->Push(std::make_shared<MsgFaceSnaper>("broker-down"));
  const bool fatal = WaitForRecord(capture, "[Fatal]", std::chrono::seconds(60));
  const std::string out = GetCapturedStdout();
  testenv::StartBroker();
  ASSERT_TRUE(fatal) << out;
  EXPECT_EQ(CountLines(out, kSeparator), 5) << out;
  EXPECT_EQ(CountLines(out, "Rabbitmq Publish 1 Ret: 0"), 0) << out;
  const auto records = RecordsStartingWith(capture, "[Fatal]");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, toolkit::LError);
  EXPECT_EQ(records[0].message, "[Fatal]: Notify2MqManager do my best, but can not notify: broker-down");

  // Back up: the next message is published on a fresh connection.
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  CaptureStdout();
  Manager()->Push(std::make_shared<MsgFaceSnaper>("broker-back"));
  EXPECT_EQ(queue.Get(1, std::chrono::seconds(20)), std::vector<std::string>{"broker-back"});
  GetCapturedStdout();
}

}  // namespace
