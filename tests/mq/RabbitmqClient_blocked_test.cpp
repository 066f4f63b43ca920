// CRabbitmqClient against a broker that blocks publishers (memory alarm).
// Disturbs the shared broker: runs alone, and always lifts the alarm again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "RabbitmqClient_testutil.h"
#include "mq/RabbitmqClient.h"
#include "support/TestEnv.h"

namespace {

// Raises the memory alarm for its lifetime; the destructor restores the
// broker's usual watermark whatever happened in between.
class MemoryAlarm {
 public:
  MemoryAlarm() {
    m_raised = std::system("rabbitmqctl -q set_vm_memory_high_watermark absolute 1 >/dev/null") == 0;
  }
  ~MemoryAlarm() { Lift(); }
  MemoryAlarm(const MemoryAlarm&) = delete;
  MemoryAlarm& operator=(const MemoryAlarm&) = delete;
  bool raised() const { return m_raised; }
  static void Lift() { std::system("rabbitmqctl -q set_vm_memory_high_watermark 0.4 >/dev/null"); }

 private:
  bool m_raised = false;
};

TEST(RabbitmqClientBlocked, BlockedBrokerDoesNotHoldTheCaller) {
  const std::string queue = testenv::UniqueName("rmqc-blocked");
  ASSERT_EQ(mqtest::Peek("declare " + queue), "ok\n");
  {
    MemoryAlarm alarm;
    ASSERT_TRUE(alarm.raised());
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    {
      CRabbitmqClient client;
      EXPECT_EQ(client.Connect(mqtest::kHost, mqtest::kPort, testenv::MqUser(),
                               testenv::MqPassword()),
                0);
      // The publish itself is buffered; the channel close after it is what
      // the blocked broker never answers. Its reply is not examined.
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish("while blocked", "", queue), 0);
      const double publishSeconds = mqtest::SecondsSince(start);
      EXPECT_LT(publishSeconds, CRabbitmqClient::kRpcTimeoutSec + 3);
      if (publishSeconds < CRabbitmqClient::kRpcTimeoutSec - 1) {
        // The broker answered: something outside this test lifted the alarm
        // (another suite's run while this one was started outside ctest).
        testing::internal::GetCapturedStderr();
        mqtest::Peek("delete " + queue);
        GTEST_SKIP() << "memory alarm was lifted under the test";
      }
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish("again", "", queue), -2);
      EXPECT_EQ(client.Disconnect(), -1);
    }
    EXPECT_LT(mqtest::SecondsSince(start), 3.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("open channel: ", 0), 0u) << err;
    EXPECT_NE(err.find("\nClosing connection: "), std::string::npos) << err;
  }
  // With the alarm lifted the broker takes publishes again.
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(mqtest::kHost, mqtest::kPort, testenv::MqUser(), testenv::MqPassword()),
            0);
  EXPECT_EQ(client.Publish("after", "", queue), 0);
  std::string got = mqtest::Peek("get " + queue + " 5");
  EXPECT_NE(got.find(mqtest::Hex("after") + " noprops\n"), std::string::npos) << got;
  mqtest::Peek("delete " + queue);
}

}  // namespace
