// How long a broker that stalls in the log-in can hold Connect: a loopback
// stand-in (StallingBroker_testutil.h) goes silent at each step. The log-in
// has one deadline for all its steps, connection.open included: the
// handshake time-out (kRpcTimeoutSec), counted from its start, so a broker
// that answers slowly and then stalls gains no time; the TCP connect before
// it waits at most kConnectTimeoutSec. The cases run side by side, each with
// a stand-in and a client of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "StallingBroker_testutil.h"
#include "mq/RabbitmqClient.h"
#include "support/Net.h"
#include "support/TestEnv.h"

using mqtest::StallingBroker;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr double kRpc = CRabbitmqClient::kRpcTimeoutSec;
constexpr double kConnect = CRabbitmqClient::kConnectTimeoutSec;

// A port whose connect never completes: a listener that accepts nothing,
// with its one queue place taken, drops every further SYN.
class FullBacklog {
 public:
  FullBacklog() : m_listen(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    m_port = testenv::BindLowLoopbackPort(m_listen);
    if (m_port == 0 || listen(m_listen, 0) != 0) {
      m_port = 0;
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One connection completes and fills the accept queue (backlog 0 holds
    // one); the SYNs of the next ones are dropped, and they wait.
    m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_filler < 0 || connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      m_port = 0;
    }
  }
  ~FullBacklog() {
    if (m_filler >= 0) close(m_filler);
    if (m_listen >= 0) close(m_listen);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  int Port() const { return m_port; }

 private:
  int m_listen;
  int m_filler = -1;
  int m_port = 0;
};

// Every stall fails the log-in (-4) at its deadline; a connect that never
// completes fails (-3) at the connect's.
TEST(RabbitmqClientLogin, EachStallEndsAtTheDocumentedBound) {
  struct Case {
    const char* what;
    StallingBroker::Reading reading;
    int tuneDelayMs;
  };
  const Case cases[] = {
      {"no connection.start", StallingBroker::Reading::kSilentAtHeader, 0},
      {"no connection.tune", StallingBroker::Reading::kSilentAtStartOk, 0},
      {"connection.open unanswered", StallingBroker::Reading::kSilentAtOpen, 0},
      // Tune comes just within the deadline: connection.open gets only the
      // rest of it, not a reply time-out of its own.
      {"tune after 9 s, open unanswered", StallingBroker::Reading::kSilentAtOpen, 9000},
  };
  struct Outcome {
    int result;
    double seconds;
  };
  std::vector<std::unique_ptr<StallingBroker>> brokers;
  for (const Case& c : cases) {
    brokers.push_back(std::make_unique<StallingBroker>(c.reading, 0,
                                                       std::chrono::milliseconds(c.tuneDelayMs)));
    ASSERT_NE(brokers.back()->Port(), 0) << c.what;
  }
  FullBacklog backlog;
  ASSERT_NE(backlog.Port(), 0);
  const auto connect = [](int port) {
    CRabbitmqClient client;
    const auto start = std::chrono::steady_clock::now();
    const int result = client.Connect(testenv::kBrokerHost, port, "u", "p");
    return Outcome{result, testenv::SecondsSince(start)};
  };
  CaptureStderr();
  std::vector<std::future<Outcome>> runs;
  for (const auto& broker : brokers) {
    runs.push_back(std::async(std::launch::async, connect, broker->Port()));
  }
  auto unconnected = std::async(std::launch::async, connect, backlog.Port());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const Outcome o = runs[i].get();
    EXPECT_EQ(o.result, -4);
    EXPECT_GT(o.seconds, kRpc - 1);  // it was the deadline that ended it
    EXPECT_LT(o.seconds, kRpc + 2);  // the bound, with room for a loaded machine
    EXPECT_EQ(brokers[i]->LoggedIn(), 0);
  }
  {
    SCOPED_TRACE("TCP connect never completes");
    const Outcome o = unconnected.get();
    EXPECT_EQ(o.result, -3);
    EXPECT_GT(o.seconds, kConnect - 1);
    EXPECT_LT(o.seconds, kConnect + 2);
  }
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Logging in: "), std::string::npos) << err;
  EXPECT_NE(err.find("amqp socket open failed\n"), std::string::npos) << err;
}

}  // namespace
