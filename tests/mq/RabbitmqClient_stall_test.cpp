// Publishing to a broker that stops reading (a loopback stand-in, see
// StallingBroker_testutil.h): a message of megabytes must not hold the
// caller longer than the client's write time-out, neither on a client of its
// own (the poll cycle's) nor on a pooled connection, and must not count as
// published; a transfer that is slow but keeps moving is never cut.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "RabbitmqClient_testutil.h"
#include "StallingBroker_testutil.h"
#include "mq/MqConnection.h"
#include "mq/RabbitmqClient.h"
#include "support/TestEnv.h"
#include "toolkit/ResourcePool.h"

using mqtest::StallingBroker;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Far more than the sender's and the receiver's socket buffers hold together.
const std::string kBigMessage(8 * 1024 * 1024, 'x');

constexpr double kBound = CRabbitmqClient::kWriteTimeoutSec;

// Two sizes: one that the socket buffers cannot hold, so the library's write
// stalls, and one that they hold, so the write returns and the content waits
// in our buffer for a broker that never takes it.
TEST(RabbitmqClientStall, PublishGivesUpAfterTheWriteTimeOutAndANewClientWorks) {
  for (const std::size_t size : {kBigMessage.size(), std::size_t{512 * 1024}}) {
    SCOPED_TRACE(size);
    StallingBroker broker(StallingBroker::Reading::kStopAfterChannelOpen);
    ASSERT_NE(broker.Port(), 0);
    CaptureStderr();
    {
      CRabbitmqClient client;
      ASSERT_EQ(client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish(kBigMessage.substr(0, size), "ex", "rk"), -3);
      const double seconds = testenv::SecondsSince(start);
      EXPECT_GT(seconds, kBound - 1);  // it was the write time-out that ended it
      EXPECT_LT(seconds, kBound + 5);
      // The connection is gone: the later steps fail at once.
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish("m", "ex", "rk"), -2);
      EXPECT_EQ(client.Disconnect(), -1);
      EXPECT_LT(testenv::SecondsSince(start), 2.0);
    }
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("publish amqp_basic_publish failed\n", 0), 0u) << err;

    // A new client (the next cycle's) reaches the broker, which reads again.
    CRabbitmqClient next;
    ASSERT_EQ(next.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
    CaptureStderr();
    EXPECT_EQ(next.Publish("after", "ex", "rk"), 0);
    EXPECT_EQ(next.Disconnect(), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(broker.ChannelCloses(), 1);
  }
}

// The peer reads 1 MB, pauses 2 s, and so on: each pause is well within the
// write time-out, the whole transfer well beyond it.
TEST(RabbitmqClientStall, SlowTransferThatKeepsMovingIsNotCut) {
  const std::string& message = kBigMessage;
  StallingBroker broker(StallingBroker::Reading::kSlow, 1024 * 1024,
                        std::chrono::milliseconds(2000));
  ASSERT_NE(broker.Port(), 0);
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
  CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Publish(message, "ex", "rk"), 0);
  EXPECT_GT(testenv::SecondsSince(start), kBound);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The channel close was answered after the last body byte.
  EXPECT_EQ(broker.BodyBytes(), message.size());
  EXPECT_EQ(broker.ChannelCloses(), 1);
}

// The notification manager's pooled connection publishes through the same
// client: it gives up in the same time, and the pool's next connection works.
TEST(RabbitmqClientStall, PooledConnectionGivesUpAndTheNextOneWorks) {
  StallingBroker broker(StallingBroker::Reading::kStopAfterChannelOpen);
  ASSERT_NE(broker.Port(), 0);
  toolkit::ResourcePool<MqConnection> pool(std::string(testenv::kBrokerHost),
                                           static_cast<short>(broker.Port()), std::string("u"),
                                           std::string("p"), std::string("ex"),
                                           std::string("rk"), std::string("q"));
  CaptureStdout();
  CaptureStderr();
  {
    auto conn = pool.obtain();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn->SendMsg("ex", "rk", kBigMessage));
    const double seconds = testenv::SecondsSince(start);
    EXPECT_GT(seconds, kBound - 1);
    EXPECT_LT(seconds, kBound + 5);
    conn.quit(true);
  }
  {
    auto conn = pool.obtain();
    EXPECT_TRUE(conn->SendMsg("ex", "rk", "after"));
  }
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_NE(out.find("Rabbitmq Publish 1 Ret: -3\n"), std::string::npos);
  EXPECT_NE(out.find("Rabbitmq Publish 1 Ret: 0\n"), std::string::npos);
  EXPECT_EQ(err.rfind("publish amqp_basic_publish failed\n", 0), 0u) << err;
}

}  // namespace
