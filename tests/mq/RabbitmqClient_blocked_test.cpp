// CRabbitmqClient against a broker that blocks publishers (memory alarm).
// Disturbs the shared broker: runs alone, and always lifts the alarm again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "RabbitmqClient_testutil.h"
#include "mq/RabbitmqClient.h"
#include "support/TestEnv.h"

namespace {

// Raises the memory alarm for its lifetime; the destructor restores the
// broker's usual watermark whatever happened in between.
class MemoryAlarm {
 public:
  MemoryAlarm() : m_raised(testenv::RaiseBrokerMemoryAlarm()) {}
  ~MemoryAlarm() { Lift(); }
  MemoryAlarm(const MemoryAlarm&) = delete;
  MemoryAlarm& operator=(const MemoryAlarm&) = delete;
  bool raised() const { return m_raised; }
  static void Lift() { testenv::LiftBrokerMemoryAlarm(); }

 private:
  bool m_raised = false;
};

// Under one alarm, on two connections at once (so that the alarm lasts one
// time-out only): a small message goes into the broker's socket buffer and
// the broker never answers the channel close after it; a message larger than
// the socket buffers shuts the broker's receive window. Either way the broker
// takes nothing more, and the connection is given up after the write
// time-out: the message's fate is unknown, so neither counts as published.
TEST(RabbitmqClientBlocked, BlockedBrokerDoesNotHoldTheCaller) {
  const std::string queue = testenv::UniqueName("rmqc-blocked");
  ASSERT_EQ(mqtest::Peek("declare " + queue), "ok\n");
  {
    MemoryAlarm alarm;
    ASSERT_TRUE(alarm.raised());
    testing::internal::CaptureStderr();
    auto big = std::async(std::launch::async, [&queue] {
      CRabbitmqClient client;
      EXPECT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(),
                               testenv::MqPassword()),
                0);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish(std::string(11 * 1024 * 1024, 'b'), "", queue), -3);
      return testenv::SecondsSince(start);
    });
    auto start = std::chrono::steady_clock::now();
    {
      CRabbitmqClient client;
      EXPECT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(),
                               testenv::MqPassword()),
                0);
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish("while blocked", "", queue), -3);
      const double publishSeconds = testenv::SecondsSince(start);
      EXPECT_LT(publishSeconds, CRabbitmqClient::kWriteTimeoutSec + 1.5);
      // An early answer means the broker was not blocked: the alarm was
      // lifted under the test (another run of this suite outside ctest).
      EXPECT_GT(publishSeconds, CRabbitmqClient::kWriteTimeoutSec - 1)
          << "the broker answered the channel close: memory alarm not in force";
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish("again", "", queue), -2);
      EXPECT_EQ(client.Disconnect(), 0);
    }
    EXPECT_LT(testenv::SecondsSince(start), 3.0);
    // Were the write unbounded, it would hold the alarm up until the test is
    // killed: lift it instead, which lets the write finish.
    if (big.wait_for(std::chrono::seconds(CRabbitmqClient::kWriteTimeoutSec + 10)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "publish of the large message still blocked";
      MemoryAlarm::Lift();
    }
    const double bigSeconds = big.get();
    EXPECT_GT(bigSeconds, CRabbitmqClient::kWriteTimeoutSec - 1);
    EXPECT_LT(bigSeconds, CRabbitmqClient::kWriteTimeoutSec + 1.5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("open channel: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err;  // given up
    EXPECT_NE(err.find("publish amqp_basic_publish failed\n"), std::string::npos) << err;
  }
  // With the alarm lifted the broker takes publishes again.
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(), testenv::MqPassword()),
            0);
  EXPECT_EQ(client.Publish("after", "", queue), 0);
  std::string got = mqtest::Peek("get " + queue + " 5");
  EXPECT_NE(got.find(mqtest::Hex("after") + " noprops\n"), std::string::npos) << got;
  mqtest::Peek("delete " + queue);
}

}  // namespace
