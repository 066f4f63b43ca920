// Publishing to a broker that stops reading (a loopback stand-in, see
// StallingBroker_testutil.h): a message must not hold the caller longer than
// the client's write time-out after the broker stopped taking it, neither on
// a client of its own (the poll cycle's) nor on a pooled connection, and
// must not count as published; a transfer that is slow but keeps moving is
// never cut; a connection that fails after the message left is no success.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

// Three sizes: one that the socket buffers cannot hold, so the library's
// write stalls; one that they hold, so the write returns and the content
// waits in our buffer for a broker that never takes it; and one that the
// broker's socket takes whole, so only the answer to the channel close is
// missing (a broker frozen after channel.open-ok).
TEST(RabbitmqClientStall, PublishGivesUpAfterTheWriteTimeOutAndANewClientWorks) {
  for (const std::size_t size : {kBigMessage.size(), std::size_t{512 * 1024}, std::size_t{1024}}) {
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
      EXPECT_LT(seconds, kBound + 2);
      // The connection is gone: the later steps fail at once, and the
      // disconnect only releases the state.
      EXPECT_FALSE(client.Usable());
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Publish("m", "ex", "rk"), -2);
      EXPECT_EQ(client.Disconnect(), 0);
      EXPECT_LT(testenv::SecondsSince(start), 2.0);
    }
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("publish amqp_basic_publish failed\n", 0), 0u) << err;
    EXPECT_NE(err.find("amqp_basic_publish: no progress for " +
                       std::to_string(CRabbitmqClient::kWriteTimeoutSec) +
                       " s, connection given up\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err;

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

// Readers that keep taking the message, each pause well within the write
// time-out, the whole transfer well beyond it: 1 MB every 2 s, and small
// steps through a small receive buffer at 16 KB/s and 8 KB/s. The cases run
// side by side, each with a stand-in and a client of its own.
TEST(RabbitmqClientStall, SlowTransferThatKeepsMovingIsNotCut) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t burst;
    int pauseMs;
    int receiveBuffer;
  };
  const Case cases[] = {
      {"1 MB every 2 s", kBigMessage.size(), 1024 * 1024, 2000, 0},
      {"16 KB/s", 256 * 1024, 4 * 1024, 250, 8 * 1024},
      {"8 KB/s", 200 * 1024, 4 * 1024, 500, 8 * 1024},
  };
  struct Outcome {
    int result;
    double seconds;
    std::size_t bodyBytes;
    int channelCloses;
  };
  // The stand-ins are made one after another: each takes its port before
  // the next one looks for one.
  std::vector<std::unique_ptr<StallingBroker>> brokers;
  for (const Case& c : cases) {
    brokers.push_back(std::make_unique<StallingBroker>(StallingBroker::Reading::kSlow, c.burst,
                                                       std::chrono::milliseconds(c.pauseMs),
                                                       c.receiveBuffer));
    ASSERT_NE(brokers.back()->Port(), 0) << c.what;
  }
  std::vector<std::future<Outcome>> runs;
  CaptureStderr();
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&c = cases[i], &broker = *brokers[i]] {
      CRabbitmqClient client;
      if (client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p") != 0) {
        return Outcome{-100, 0, 0, 0};  // no connection
      }
      const auto start = std::chrono::steady_clock::now();
      const int result = client.Publish(kBigMessage.substr(0, c.size), "ex", "rk");
      return Outcome{result, testenv::SecondsSince(start), broker.BodyBytes(),
                     broker.ChannelCloses()};
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const Outcome o = runs[i].get();
    EXPECT_EQ(o.result, 0);
    EXPECT_GT(o.seconds, kBound);
    // The channel close was answered after the last body byte.
    EXPECT_EQ(o.bodyBytes, c.size);
    EXPECT_EQ(o.channelCloses, 1);
  }
  EXPECT_EQ(GetCapturedStderr(), "");
}

// The message leaves whole, then the connection is reset instead of the
// close being answered: the message's fate is unknown, so it is no success,
// and the connection is given up.
TEST(RabbitmqClientStall, ResetAfterTheMessageLeftIsAFailure) {
  for (const std::size_t size : {std::size_t{1024}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    StallingBroker broker(StallingBroker::Reading::kResetAfterBody);
    ASSERT_NE(broker.Port(), 0);
    CRabbitmqClient client;
    ASSERT_EQ(client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
    CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Publish(kBigMessage.substr(0, size), "ex", "rk"), -3);
    EXPECT_EQ(broker.BodyBytes(), size);
    EXPECT_EQ(client.Publish("m", "ex", "rk"), -2);
    EXPECT_LT(testenv::SecondsSince(start), 2.0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("publish amqp_basic_publish failed\namqp_basic_publish: ", 0), 0u) << err;
  }
}

// A broker that never answers channel.open: every operation fails at the
// reply time-out, after which the library has closed the socket. The client
// is then no longer usable (a pool must not take it back), and nothing
// tries to close the dead connection. The operations run side by side, each
// with a stand-in and a client of its own.
TEST(RabbitmqClientStall, ChannelOpenTimeOutLeavesTheClientUnusable) {
  struct Case {
    const char* what;
    std::function<int(CRabbitmqClient&)> run;
    int result;
  };
  std::vector<std::string> got;
  struct timeval wait = {1, 0};
  const Case cases[] = {
      {"Publish", [](CRabbitmqClient& c) { return c.Publish("m", "ex", "rk"); }, -2},
      {"ExchangeDeclare", [](CRabbitmqClient& c) { return c.ExchangeDeclare("ex", "direct"); }, -1},
      {"QueueBind", [](CRabbitmqClient& c) { return c.QueueBind("q", "ex", "rk"); }, -1},
      {"QueueDelete", [](CRabbitmqClient& c) { return c.QueueDelete("q", 0); }, -2},
      {"Consumer", [&](CRabbitmqClient& c) { return c.Consumer("q", got, 1, &wait); }, -2},
  };
  struct Outcome {
    int result;
    bool usable;
    int disconnect;
  };
  std::vector<std::unique_ptr<StallingBroker>> brokers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    brokers.push_back(std::make_unique<StallingBroker>(StallingBroker::Reading::kSilentAtChannelOpen));
    ASSERT_NE(brokers.back()->Port(), 0);
  }
  CaptureStderr();
  std::vector<std::future<Outcome>> runs;
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&c = cases[i], &broker = *brokers[i]] {
      CRabbitmqClient client;
      if (client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p") != 0) {
        return Outcome{-100, false, 0};  // no connection
      }
      const int result = c.run(client);
      return Outcome{result, client.Usable(), client.Disconnect()};
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Outcome o = runs[i].get();
    EXPECT_EQ(o.result, cases[i].result);
    EXPECT_FALSE(o.usable);
    EXPECT_EQ(o.disconnect, 0);
  }
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err;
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
