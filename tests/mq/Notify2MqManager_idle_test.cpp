// A program that embeds the notification manager, against the run's real
// broker: the connections that wait idle in the pool die (an operator's
// forced close, a restart of the broker's application, or a NAT between
// that forgot them and resets each at its next packet, so that nothing
// shows on the idle socket), and events are pushed just before the program
// ends. Every one of them must arrive; none may be dropped at the stop for
// the dead idle connections.
//
// Last, the broker freezes with connections idle: the stop must still end
// within its bound.
//
// These cases close every connection of the shared broker or freeze it: they
// run alone, and the broker is thawed and started again whatever happens.
#include "mq/Notify2MqManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MqConnection_testutil.h"
#include "StallingBroker_testutil.h"
#include "StandInServer_testutil.h"
#include "mq/RabbitmqClient.h"
#include "Notify2MqManager_child_testutil.h"
#include "Notify2MqManager_testutil.h"
#include "support/BrokerQueue.h"
#include "support/Net.h"
#include "support/TestEnv.h"
#include "support/Wait.h"

namespace {

using notifytest::CountLines;
using notifytest::ManagerChild;

constexpr int kFirstEvents = 4;  // leave up to 4 connections idle
constexpr int kLateEvents = 8;   // pushed as the program ends

std::vector<std::string> LateEvents() {
  std::vector<std::string> texts;
  for (int i = 0; i < kLateEvents; ++i) texts.push_back("late" + std::to_string(i));
  return texts;
}

// A NAT between the program and the broker: listens on `addr`:5672 (a
// loopback address of the test's own) and relays each connection to the
// run's broker. Forget() drops its record of the connections open now: each
// of them is reset (RST) towards the program at the program's next packet,
// which is not passed on, and its broker side closed; connections made
// later are relayed as before. Used from one thread; the destructor ends
// every connection and joins its threads.
class ForgetfulNat {
 public:
  explicit ForgetfulNat(const std::string& addr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int port = fd >= 0 && mqtest::BindLoopbackAt(fd, addr, testenv::kBrokerPort) ? testenv::kBrokerPort : 0;
    m_ready = m_server.Start(fd, port, 16, [this](int conn) { Accepted(conn); }) != 0;
  }
  ~ForgetfulNat() { m_server.Stop(); }
  ForgetfulNat(const ForgetfulNat&) = delete;
  ForgetfulNat& operator=(const ForgetfulNat&) = delete;

  bool ready() const { return m_ready; }
  bool Forget() {
    ++m_epoch;
    return true;
  }

 private:
  // Accepting thread.
  void Accepted(int client) {
    if (!m_server.Keep(client)) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(testenv::kBrokerPort));
    inet_pton(AF_INET, testenv::kBrokerHost, &to.sin_addr);
    const int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (broker < 0 || connect(broker, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        !m_server.Keep(broker)) {
      if (broker >= 0) close(broker);
      shutdown(client, SHUT_RDWR);
      return;
    }
    const int epoch = m_epoch.load();
    m_server.Spawn([this, client, broker, epoch] { Relay(client, broker, epoch); });
  }

  // Serving thread: until either side ends (or the stop shuts both down).
  void Relay(int client, int broker, int epoch) {
    pollfd fds[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(fds, 2, -1) < 0) break;
      if (fds[0].revents != 0 && m_epoch.load() != epoch) {
        m_server.Forget(client);
        const linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(client);
        shutdown(broker, SHUT_RDWR);
        return;
      }
      if (!Pass(fds[0], broker, buf, sizeof buf) || !Pass(fds[1], client, buf, sizeof buf)) break;
    }
    shutdown(client, SHUT_RDWR);
    shutdown(broker, SHUT_RDWR);
  }

  // Passes what `from` has to `to`; false once `from` has ended or `to` fails.
  static bool Pass(const pollfd& from, int to, char* buf, std::size_t size) {
    if (from.revents == 0) return true;
    const ssize_t n = recv(from.fd, buf, size, 0);
    return n > 0 && send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }

  bool m_ready = false;  // fixed after construction
  std::atomic<int> m_epoch{0};
  mqtest::StandInServer m_server;
};

struct Disturbance {
  const char* name;
  bool throughNat;  // the program reaches the broker through a ForgetfulNat
  bool showsIdle;   // the death shows on the idle socket (the broker closed it)
  bool (*apply)(ForgetfulNat& nat);
};
void PrintTo(const Disturbance& d, std::ostream* os) { *os << d.name; }

const Disturbance kDisturbances[] = {
    {"ForcedClose", false, true,
     [](ForgetfulNat&) { return testenv::BrokerCtl("close_all_connections 'devstatd test'"); }},
    {"BrokerRestart", false, true, [](ForgetfulNat&) { return testenv::StopBroker() && testenv::StartBroker(); }},
    {"NatForgot", true, false, [](ForgetfulNat& nat) { return nat.Forget(); }},
};

// The run's broker, frozen (SIGSTOP to its process) until Thaw() or the
// destructor.
class FrozenRunBroker {
 public:
  FrozenRunBroker() {
    testenv::RequireTestEnv();  // only the run's own broker
    const std::string out = testenv::RunCommand("rabbitmqctl -q eval 'os:getpid().'");
    const std::size_t digit = out.find_first_of("0123456789");
    if (digit != std::string::npos) m_pid = std::atoi(out.c_str() + digit);
    if (m_pid > 0 && kill(m_pid, SIGSTOP) != 0) m_pid = -1;
  }
  ~FrozenRunBroker() { Thaw(); }
  FrozenRunBroker(const FrozenRunBroker&) = delete;
  FrozenRunBroker& operator=(const FrozenRunBroker&) = delete;

  bool frozen() const { return m_pid > 0; }
  void Thaw() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

class Notify2MqManagerIdleTest : public testing::Test {
 protected:
  // Starts the broker again on every way out of a test.
  void TearDown() override { testenv::StartBroker(); }

  // The config of a program that reaches the run's broker at `host`.
  std::string Config(const std::string& host) const {
    return "[MQ]\nIP=" + host + "\nUSER=" + testenv::MqUser() + "\nPASS=" + testenv::MqPassword() +
           "\nExchange=amq.topic\nRoutekey=" + m_routekey + "\n";
  }

  // Waits until the program has published its first events; returns the
  // connections that it made for them, which now wait idle.
  static int IdleAfterFirstEvents(const ManagerChild& child) {
    const bool published = testenv::WaitUntil(
        [&] { return CountLines(child.Stdout(), "Rabbitmq Publish 1 Ret: 0") == kFirstEvents; },
        std::chrono::seconds(20));
    EXPECT_TRUE(published) << child.Stdout();
    const int idle = published ? CountLines(child.Stdout(), "Rabbitmq Connect Ret: 0") : 0;
    std::printf("%d connections idle\n", idle);
    return idle;
  }

  const std::string m_routekey = testenv::UniqueName("notify.idle");
};

class Notify2MqManagerDeadIdleTest : public Notify2MqManagerIdleTest,
                                     public testing::WithParamInterface<Disturbance> {};

TEST_P(Notify2MqManagerDeadIdleTest, EventsPushedAtExitArriveAfterIdleConnectionsDied) {
  const Disturbance& disturbance = GetParam();
  const std::string natAddr = testenv::LoopbackAddr(22);
  ManagerChild child(Config(disturbance.throughNat ? natAddr : testenv::kBrokerHost), kFirstEvents);
  ASSERT_TRUE(child.forked());
  ForgetfulNat nat(natAddr);  // its threads start after the fork
  ASSERT_TRUE(child.Start(nat.ready())) << "no relay on " << natAddr << " or the child did not start";
  const int idle = IdleAfterFirstEvents(child);
  ASSERT_GT(idle, 0);

  ASSERT_TRUE(disturbance.apply(nat)) << disturbance.name;
  // The broker's close reaches the idle sockets; nothing reads them yet.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());

  const auto stopped = child.Stop(std::chrono::seconds(60), kLateEvents);
  const std::string log = child.Records();
  ASSERT_TRUE(stopped.ended) << "the stop did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;

  std::vector<std::string> got = queue.Get(kLateEvents, std::chrono::seconds(10));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, LateEvents());
  EXPECT_EQ(log.find("[Fatal]"), std::string::npos) << log;
  // A dead idle connection whose death shows is given up unused; one whose
  // death shows only at its use is tried once, and that attempt fails
  // before the message left and is made again on a new connection.
  const std::string out = child.Stdout();
  const int diedInUse = disturbance.showsIdle ? 0 : idle;
  EXPECT_EQ(CountLines(out, notifytest::kSeparator), kFirstEvents + kLateEvents + diedInUse) << out;
  EXPECT_EQ(CountLines(out, "Rabbitmq Publish 1 Ret: -2"), diedInUse) << out;
}

INSTANTIATE_TEST_SUITE_P(Disturbances, Notify2MqManagerDeadIdleTest, testing::ValuesIn(kDisturbances),
                         [](const testing::TestParamInfo<Disturbance>& i) { return std::string(i.param.name); });

// The broker froze with connections idle and events queued at the stop: an
// idle connection's attempt meets the channel open's time-out (no counted
// failure, as for a dead one), the new connection that replaces it meets
// the log-in's, and that counted failure ends the stop; each event is
// dropped with its record.
TEST_F(Notify2MqManagerIdleTest, StopWithFrozenBrokerAndIdleConnectionsEndsInBound) {
  ManagerChild child(Config(testenv::kBrokerHost), kFirstEvents);
  ASSERT_TRUE(child.forked());
  ASSERT_TRUE(child.Start(true));
  ASSERT_GT(IdleAfterFirstEvents(child), 0);

  FrozenRunBroker frozen;
  ASSERT_TRUE(frozen.frozen());
  const auto stopped = child.Stop(std::chrono::seconds(90), kLateEvents);
  frozen.Thaw();
  const std::string log = child.Records();
  ASSERT_TRUE(stopped.ended) << "the stop did not end within 90 s";
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
  EXPECT_LT(stopped.seconds, 3 * CRabbitmqClient::kRpcTimeoutSec + CRabbitmqClient::kConnectTimeoutSec + 5.0);
  std::vector<std::string> dropped;
  for (const auto& line : notifytest::Lines(log)) {
    const std::size_t at = line.find("[Fatal]: Notify2MqManager ");
    if (at != std::string::npos) dropped.push_back(line.substr(line.rfind(' ') + 1));
  }
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, LateEvents()) << log;
}

}  // namespace
