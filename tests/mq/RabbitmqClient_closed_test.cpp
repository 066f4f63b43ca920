// A publish whose connection the broker closes, or that the client's
// progress watch gives up, while the message is under way: a connection.close
// of the broker's own is no success, a failed write says why, and a
// connection that is given up is never used again, whatever Publish
// returned, nor closed again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "RabbitmqClient_testutil.h"
#include "SlowRelay_testutil.h"
#include "StallingBroker_testutil.h"
#include "mq/RabbitmqClient.h"
#include "support/TestEnv.h"
#include "support/Wait.h"

using mqtest::StallingBroker;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char* kFailureLines =
    "publish amqp_basic_publish failed\n"
    "amqp_basic_publish: server connection error 320h, message: CONNECTION_FORCED - ";

// The real broker, through a relay that takes 16 KB/s: an operator closes
// the connection (rabbitmqctl close_connection) while the message moves.
// The broker drops the rest and answers with connection.close 320.
TEST(RabbitmqClientClosedByBroker, ForcedCloseWhileTheMessageMovesIsAFailure) {
  const std::string queue = testenv::UniqueName("rmqc-forced");
  ASSERT_EQ(mqtest::Peek("declare " + queue), "ok\n");
  mqtest::SlowRelay relay(4 * 1024, std::chrono::milliseconds(250));
  ASSERT_NE(relay.Port(), 0);
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, relay.Port(), testenv::MqUser(),
                           testenv::MqPassword()),
            0);
  ASSERT_TRUE(client.Usable());
  const std::size_t loggedIn = relay.Passed();

  CaptureStderr();
  auto publish = std::async(std::launch::async, [&] {
    return client.Publish(std::string(200 * 1024, 'f'), "", queue);
  });
  const bool moving = testenv::WaitUntil([&] { return relay.Passed() >= loggedIn + 40 * 1024; },
                                         std::chrono::seconds(20));
  const bool closed = moving && mqtest::CloseBrokerConnection(relay.UpstreamPort(), "closed by the test");
  if (publish.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    GetCapturedStderr();
    FAIL() << "the publish did not end";  // the relay's destructor would not end it
  }
  const int result = publish.get();
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(moving) << relay.Passed() << " bytes passed";
  ASSERT_TRUE(closed) << "rabbitmqctl did not close the connection";

  EXPECT_EQ(result, -3);
  EXPECT_EQ(err.rfind(kFailureLines, 0), 0u) << err;
  EXPECT_NE(err.find("closed by the test\n"), std::string::npos) << err;
  // Given up: the next publish on this client fails at once.
  EXPECT_FALSE(client.Usable());
  CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Publish("after", "", queue), -2);
  EXPECT_LT(testenv::SecondsSince(start), 2.0);
  GetCapturedStderr();
  EXPECT_EQ(mqtest::Peek("count " + queue), "left 0\n");
  mqtest::Peek("delete " + queue);
}

// The same close from a stand-in, right in answer to the channel close (so
// the message left whole), for a small and a large message: -3 with the
// broker's code and text, the close answered with close-ok, the connection
// given up; a new client gets through.
TEST(RabbitmqClientClosedByBroker, ConnectionCloseInAnswerToTheChannelCloseIsAFailure) {
  for (const std::size_t size : {std::size_t{1024}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    StallingBroker broker(StallingBroker::Reading::kForcedCloseOnce);
    ASSERT_NE(broker.Port(), 0);
    CRabbitmqClient client;
    ASSERT_EQ(client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
    CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Publish(std::string(size, 'c'), "ex", "rk"), -3);
    EXPECT_EQ(broker.BodyBytes(), size);
    EXPECT_FALSE(client.Usable());
    EXPECT_EQ(client.Publish("m", "ex", "rk"), -2);
    EXPECT_EQ(client.Disconnect(), 0);  // releases the state without a close
    EXPECT_LT(testenv::SecondsSince(start), 2.0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind(std::string(kFailureLines) + "closed by the test\n", 0), 0u) << err;
    EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err;
    EXPECT_TRUE(testenv::WaitUntil([&] { return broker.ConnectionCloseOks() == 1; },
                                   std::chrono::seconds(2)));
    EXPECT_EQ(broker.ConnectionCloses(), 0);

    CRabbitmqClient next;
    ASSERT_EQ(next.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
    EXPECT_EQ(next.Publish("after", "ex", "rk"), 0);
    EXPECT_TRUE(next.Usable());
    EXPECT_EQ(broker.ChannelCloses(), 1);
  }
}

// The broker closes the connection while the message is being written,
// reads on a little and then lets the socket go: the write fails, and its
// lines say why: the library's error for the write, then the broker's reply
// that had arrived.
TEST(RabbitmqClientClosedByBroker, FailedWriteSaysWhy) {
  StallingBroker broker(StallingBroker::Reading::kForcedCloseInBody);
  ASSERT_NE(broker.Port(), 0);
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
  CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Publish(std::string(8 * 1024 * 1024, 'w'), "ex", "rk"), -3);
  EXPECT_LT(testenv::SecondsSince(start), 5.0);  // the reset ended it, not the bound
  EXPECT_FALSE(client.Usable());
  EXPECT_EQ(client.Disconnect(), 0);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "publish amqp_basic_publish failed\n"
                 "amqp_basic_publish: " +
                     std::string(amqp_error_string2(AMQP_STATUS_SOCKET_ERROR)) +
                     "\n"
                     "amqp_basic_publish: server connection error 320h, message: "
                     "CONNECTION_FORCED - closed by the test\n");
}

// The progress watch gives the connection up just as the broker's answer to
// the channel close has come in (the seam holds that moment open until the
// watch's bound has passed). The broker read the message, so Publish
// returns 0; but the socket is dead, so the client is no longer usable and
// a later publish fails at once instead of taking a retry.
TEST(RabbitmqClientClosedByBroker, ConnectionThatTheWatchShutDownIsGivenUpEvenOnSuccess) {
  StallingBroker broker(StallingBroker::Reading::kNormal);
  ASSERT_NE(broker.Port(), 0);
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, broker.Port(), "u", "p"), 0);
  CRabbitmqClient::s_pfnAfterCloseReply = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(CRabbitmqClient::kWriteTimeoutSec * 1000 + 1500));
  };
  const int result = client.Publish("m", "ex", "rk");
  CRabbitmqClient::s_pfnAfterCloseReply = nullptr;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(broker.ChannelCloses(), 1);
  EXPECT_FALSE(client.Usable());
  CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Publish("again", "ex", "rk"), -2);
  EXPECT_LT(testenv::SecondsSince(start), 2.0);
  GetCapturedStderr();
  EXPECT_EQ(broker.ChannelCloses(), 1);
}

}  // namespace
