// The notification manager's stop against a broker that has frozen: a
// program that embeds the manager, queues events and ends must end within a
// bound, starting no new log-in once the stop has begun, whether events are
// still queued or its connections only sit idle.
//
// The program is a forked child (the manager's workers and its exit-time
// destruction belong to it alone; this process never creates a manager).
// The broker stand-ins listen in this process on a loopback address of the
// test's own at the broker port, which the manager cannot change.
#include "mq/Notify2MqManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "MqConnection_testutil.h"
#include "StallingBroker_testutil.h"
#include "base/Settings.h"
#include "base/SingletonHolder.h"
#include "mq/RabbitmqClient.h"
#include "support/Net.h"
#include "support/TestEnv.h"
#include "support/Wait.h"
#include "toolkit/Logger.h"

namespace {

using mqtest::StallingBroker;
using notifytest::Lines;

constexpr int kEvents = 8;
constexpr int kWorkers = 4;

// Writes every record of the manager to a pipe as "<level> <line> <text>".
class PipeChannel : public toolkit::LogChannel {
 public:
  explicit PipeChannel(int fd) : m_fd(fd) {}
  void write(const toolkit::LogContext& ctx) override {
    const std::string line =
        std::to_string(static_cast<int>(ctx.level)) + " " + std::to_string(ctx.line) + " " + ctx.message + "\n";
    (void)!::write(m_fd, line.data(), line.size());
  }

 private:
  int m_fd;
};

// Reads what the other end writes until it closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A program that embeds the manager, as a forked child of this process. It
// is forked by the constructor, while this process still has one thread, and
// waits; Start() lets it run in a directory of its own whose config.ini
// names the broker at `addr`: it inits and starts the manager and pushes
// `events` events. Stop() lets it
// end with std::exit, so that the holder destroys the manager, and measures
// how long that took. Its records come back through a pipe, one per line as
// "<level> <line> <text>". The destructor kills a child that is still there.
class ManagerChild {
 public:
  ManagerChild(const std::string& addr, int events) {
    m_dir.Write("config.ini", "[MQ]\nIP=" + addr + "\nUSER=u\nPASS=p\nExchange=ex\nRoutekey=rk\n");
    if (pipe(m_start) != 0 || pipe(m_pushed) != 0 || pipe(m_go) != 0 || pipe(m_records) != 0) return;
    m_pid = fork();
    if (m_pid != 0) {
      CloseFd(m_start[0]);
      CloseFd(m_pushed[1]);
      CloseFd(m_go[0]);
      CloseFd(m_records[1]);
      return;
    }
    close(m_start[1]);
    close(m_pushed[0]);
    close(m_go[1]);
    close(m_records[0]);
    char s = 0;
    if (read(m_start[0], &s, 1) != 1 || s != 's') _exit(0);
    if (chdir(m_dir.path().c_str()) != 0) _exit(3);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
    toolkit::Logger::Instance().add(std::make_shared<PipeChannel>(m_records[1]));
    Notify2MqManager* manager = XCommon::SingletonHolder<Notify2MqManager>::Instance();
    manager->Init();
    manager->Start();
    for (int i = 0; i < events; ++i) manager->Push(std::make_shared<MsgFaceSnaper>("ev" + std::to_string(i)));
    (void)!write(m_pushed[1], "p", 1);
    char c;
    (void)!read(m_go[0], &c, 1);
    std::exit(0);  // the holder destroys the manager at exit
  }

  ~ManagerChild() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    for (int* fds : {m_start, m_pushed, m_go, m_records}) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
    }
  }

  ManagerChild(const ManagerChild&) = delete;
  ManagerChild& operator=(const ManagerChild&) = delete;

  bool forked() const { return m_pid > 0; }

  // `run` false tells the child to end at once. Otherwise waits until the
  // child has pushed its events; false when it did not get that far.
  bool Start(bool run) {
    (void)!write(m_start[1], run ? "s" : "x", 1);
    CloseFd(m_start[1]);
    char c;
    return run && read(m_pushed[0], &c, 1) == 1;
  }

  // Lets the child end and waits up to `limit` for it (killing it then).
  struct Stopped {
    bool ended = false;
    int status = 0;
    double seconds = 0;
  };
  Stopped Stop(std::chrono::seconds limit) {
    Stopped out;
    const auto stop = std::chrono::steady_clock::now();
    (void)!write(m_go[1], "g", 1);
    CloseFd(m_go[1]);
    out.ended = testenv::WaitUntil([&] { return waitpid(m_pid, &out.status, WNOHANG) == m_pid; },
                                   limit, std::chrono::milliseconds(20));
    out.seconds = testenv::SecondsSince(stop);
    if (!out.ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &out.status, 0);
    }
    m_reaped = true;
    std::printf("stop took %.1f s\n", out.seconds);
    return out;
  }

  // The child's records; once it has ended.
  std::string Records() { return ReadAll(m_records[0]); }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  testenv::TempDir m_dir;
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_start[2] = {-1, -1};
  int m_pushed[2] = {-1, -1};
  int m_go[2] = {-1, -1};
  int m_records[2] = {-1, -1};
};

TEST(Notify2MqManagerStopTest, StopWithFrozenBrokerEndsInBoundAndDropsWhatIsLeft) {
  const std::string addr = testenv::LoopbackAddr(17);

  // Its Init's log-in waits out the client's time-out.
  ManagerChild child(addr, kEvents);
  ASSERT_TRUE(child.forked());
  notifytest::FrozenBroker broker(addr, kBrokerPort);
  if (!child.Start(broker.ready())) FAIL() << "no frozen broker on " << addr << " or the child did not start";

  // Init's connection, then one log-in per worker, all under way together.
  const bool sideBySide = testenv::WaitUntil([&] { return broker.Accepted() == 1 + kWorkers; },
                                             std::chrono::seconds(CRabbitmqClient::kRpcTimeoutSec / 2));
  EXPECT_TRUE(sideBySide) << "log-ins ran one after another: " << broker.Accepted() << " connections";
  testenv::WaitUntil([&] { return broker.Accepted() >= 1 + kWorkers; },
                     std::chrono::seconds(4 * CRabbitmqClient::kRpcTimeoutSec));
  const int acceptedAtStop = broker.Accepted();

  const auto stopped = child.Stop(std::chrono::seconds(60));
  const std::string log = child.Records();

  EXPECT_EQ(broker.Accepted(), acceptedAtStop) << "a new log-in was started after the stop began";
  ASSERT_TRUE(stopped.ended) << "the stop did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
  EXPECT_LT(stopped.seconds, 30.0);

  // Every event ends with one fatal record (level E, its line): dropped at
  // the stop, since nothing could be published.
  std::map<std::string, int> dropped;
  for (const auto& line : Lines(log)) {
    const std::string prefix = std::to_string(static_cast<int>(toolkit::LError)) +
                               " 160 [Fatal]: Notify2MqManager dropped at stop, can not notify: ";
    if (line.rfind(prefix, 0) == 0) ++dropped[line.substr(prefix.size())];
    EXPECT_EQ(line.find("do my best"), std::string::npos) << line;
  }
  EXPECT_EQ(dropped.size(), static_cast<std::size_t>(kEvents)) << log;
  for (const auto& [text, n] : dropped) EXPECT_EQ(n, 1) << text;
}

// A broker that took every event and then froze: nothing is queued at the
// stop, but several connections sit idle, and the broker never answers
// their close. They are closed side by side, so the stop waits about one
// reply time-out, not one per connection.
TEST(Notify2MqManagerStopTest, IdleConnectionsOfFrozenBrokerCloseSideBySide) {
  const std::string addr = testenv::LoopbackAddr(18);

  ManagerChild child(addr, kEvents);
  ASSERT_TRUE(child.forked());
  // Each channel close is answered late, so that the workers' publishes
  // overlap and each worker holds a connection of its own.
  StallingBroker broker(addr, kBrokerPort, StallingBroker::Reading::kFrozenAtClose,
                        std::chrono::milliseconds(300));
  if (!child.Start(broker.Port() != 0)) FAIL() << "no stand-in broker on " << addr << " or the child did not start";

  ASSERT_TRUE(testenv::WaitUntil([&] { return broker.ChannelCloses() == kEvents; },
                                 std::chrono::seconds(20)))
      << broker.ChannelCloses() << " of " << kEvents << " events published";
  const int loggedIn = broker.LoggedIn();
  std::printf("%d connections logged in\n", loggedIn);
  // Closed one after another, three would already take 30 s.
  ASSERT_GE(loggedIn, 3) << "the publishes did not overlap";
  ASSERT_LE(loggedIn, kWorkers) << "more connections than workers";

  const auto stopped = child.Stop(std::chrono::seconds(60));
  const std::string log = child.Records();

  ASSERT_TRUE(stopped.ended) << "the stop did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
  EXPECT_LT(stopped.seconds, CRabbitmqClient::kRpcTimeoutSec + 5.0)
      << loggedIn << " idle connections were closed one after another";
  // Every idle connection was asked to close (none just dropped), and none
  // was opened for that.
  EXPECT_EQ(broker.ConnectionCloses(), loggedIn);
  EXPECT_EQ(broker.LoggedIn(), loggedIn) << "a connection was opened at the stop";
  EXPECT_EQ(log.find("[Fatal]"), std::string::npos) << log;
}

}  // namespace
