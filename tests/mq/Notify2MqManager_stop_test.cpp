// The notification manager in a program that embeds it and ends, against
// broker stand-ins: the stop against a broker that has frozen must end
// within a bound, starting no new log-in once the stop has begun, whether
// events are still queued or its connections only sit idle; failures from
// before the stop must not drop what a broker that has come back would
// take; and an attempt whose connection the broker closed, or that the
// client gave up, must leave no connection behind for the next event.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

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

// With `holdFirstCloseReply`, the child's first publish holds the moment
// after the broker's answer to its channel close until the client's progress
// watch has given the connection up (past kWriteTimeoutSec).
void HoldFirstCloseReply() {
  static std::atomic<bool> held{false};
  if (!held.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CRabbitmqClient::kWriteTimeoutSec * 1000 + 1500));
  }
}

// A program that embeds the manager, as a forked child of this process. It
// is forked by the constructor, while this process still has one thread, and
// waits; Start() lets it run in a directory of its own whose config.ini
// names the broker at `addr`: it inits and starts the manager and pushes
// `events` events ("ev<i>"). Stop() lets it push late events ("late<i>") and
// end with std::exit at once, so that the holder destroys the manager, and
// measures how long that took. Its records come back through a pipe, one per
// line as "<level> <line> <text>"; its standard output goes to a file, line
// by line. The destructor kills a child that is still there.
class ManagerChild {
 public:
  ManagerChild(const std::string& addr, int events, bool holdFirstCloseReply = false) {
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
    if (std::freopen("stdout", "w", stdout) == nullptr) _exit(3);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (holdFirstCloseReply) CRabbitmqClient::s_pfnAfterCloseReply = &HoldFirstCloseReply;
    toolkit::Logger::Instance().add(std::make_shared<PipeChannel>(m_records[1]));
    Notify2MqManager* manager = XCommon::SingletonHolder<Notify2MqManager>::Instance();
    manager->Init();
    manager->Start();
    for (int i = 0; i < events; ++i) manager->Push(std::make_shared<MsgFaceSnaper>("ev" + std::to_string(i)));
    (void)!write(m_pushed[1], "p", 1);
    char late = 0;
    (void)!read(m_go[0], &late, 1);
    for (int i = 0; i < late; ++i) manager->Push(std::make_shared<MsgFaceSnaper>("late" + std::to_string(i)));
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

  // Lets the child push `lateEvents` more events and end at once, and waits
  // up to `limit` for it (killing it then).
  struct Stopped {
    bool ended = false;
    int status = 0;
    double seconds = 0;
  };
  Stopped Stop(std::chrono::seconds limit, int lateEvents = 0) {
    Stopped out;
    const auto stop = std::chrono::steady_clock::now();
    const char late = static_cast<char>(lateEvents);
    (void)!write(m_go[1], &late, 1);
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

  // What the child has written to its standard output so far.
  std::string Stdout() const {
    std::ifstream in(m_dir.path() + "/stdout");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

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

// Lines of the child's records that begin with the fatal record's text of
// `kind` ("do my best, but" or "dropped at stop,").
int FatalRecords(const std::string& log, const std::string& kind) {
  int n = 0;
  for (const auto& line : Lines(log)) n += line.find("[Fatal]: Notify2MqManager " + kind) != std::string::npos;
  return n;
}

int PublishLines(const std::string& out) {
  int n = 0;
  for (const auto& line : Lines(out)) n += line.rfind("Rabbitmq Publish 1 Ret: ", 0) == 0;
  return n;
}

// The broker could not be reached at Init, and one event failed all its
// attempts; then the broker came back, and 2 s later 8 events are queued as
// the program ends. Those earlier failures say nothing of the broker now:
// all 8 are published by the stop.
TEST(Notify2MqManagerStopTest, FailuresBeforeTheStopDropNothingOnceTheBrokerIsBack) {
  const std::string addr = testenv::LoopbackAddr(19);
  ManagerChild child(addr, 1);
  ASSERT_TRUE(child.forked());
  ASSERT_TRUE(child.Start(true));
  // Nothing listens yet: each attempt is refused at once.
  ASSERT_TRUE(testenv::WaitUntil([&] { return PublishLines(child.Stdout()) == 5; }, std::chrono::seconds(20)))
      << child.Stdout();
  StallingBroker broker(addr, kBrokerPort, StallingBroker::Reading::kNormal);
  ASSERT_NE(broker.Port(), 0) << "no stand-in broker on " << addr;
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto stopped = child.Stop(std::chrono::seconds(60), kEvents);
  const std::string log = child.Records();
  ASSERT_TRUE(stopped.ended) << "the stop did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
  EXPECT_EQ(broker.ChannelCloses(), kEvents) << log;
  EXPECT_EQ(FatalRecords(log, "do my best, but"), 1) << log;  // the first event
  EXPECT_EQ(FatalRecords(log, "dropped at stop,"), 0) << log;
}

// The broker closes the whole connection in answer to the first event's
// channel close (an operator's forced close): that attempt failed, so the
// event is tried again on a new connection and arrives.
TEST(Notify2MqManagerStopTest, PublishWhoseConnectionTheBrokerClosedIsTriedAgain) {
  const std::string addr = testenv::LoopbackAddr(20);
  ManagerChild child(addr, 1);  // forked before the stand-in's threads exist
  ASSERT_TRUE(child.forked());
  StallingBroker broker(addr, kBrokerPort, StallingBroker::Reading::kForcedCloseOnce);
  if (!child.Start(broker.Port() != 0)) FAIL() << "no stand-in broker on " << addr << " or the child did not start";
  const bool published = testenv::WaitUntil([&] { return broker.ChannelCloses() == 1; }, std::chrono::seconds(20));

  const auto stopped = child.Stop(std::chrono::seconds(60));
  const std::string log = child.Records();
  const std::string out = child.Stdout();
  ASSERT_TRUE(stopped.ended) << "the stop did not end within 60 s";
  EXPECT_TRUE(published) << out;
  EXPECT_NE(out.find("Rabbitmq Publish 1 Ret: -3\n"), std::string::npos) << out;
  EXPECT_EQ(PublishLines(out), 2) << out;
  EXPECT_EQ(broker.BodyBytes(), 2 * std::string("ev0").size());
  EXPECT_EQ(broker.LoggedIn(), 2) << "the closed connection was not replaced";
  EXPECT_EQ(log.find("[Fatal]"), std::string::npos) << log;
}

// The client's progress watch gives Init's connection up just as the
// broker's answer to the first event's channel close comes in: the event is
// published, and the connection is closed rather than put back, so the
// next event, queued as the program ends, goes out on a new connection
// instead of failing on the dead one and being dropped at the stop.
TEST(Notify2MqManagerStopTest, ConnectionThatTheClientGaveUpIsNotReused) {
  const std::string addr = testenv::LoopbackAddr(21);
  ManagerChild child(addr, 1, /*holdFirstCloseReply=*/true);
  ASSERT_TRUE(child.forked());
  StallingBroker broker(addr, kBrokerPort, StallingBroker::Reading::kNormal);
  if (!child.Start(broker.Port() != 0)) FAIL() << "no stand-in broker on " << addr << " or the child did not start";
  ASSERT_TRUE(testenv::WaitUntil([&] { return PublishLines(child.Stdout()) == 1; },
                                 std::chrono::seconds(CRabbitmqClient::kWriteTimeoutSec + 10)))
      << child.Stdout();

  const auto stopped = child.Stop(std::chrono::seconds(60), 1);
  const std::string log = child.Records();
  const std::string out = child.Stdout();
  ASSERT_TRUE(stopped.ended) << "the stop did not end within 60 s";
  EXPECT_EQ(notifytest::CountLines(out, "Rabbitmq Publish 1 Ret: 0"), 2) << out;
  EXPECT_EQ(PublishLines(out), 2) << out;
  EXPECT_EQ(broker.ChannelCloses(), 2);
  EXPECT_EQ(broker.LoggedIn(), 2);
  EXPECT_EQ(log.find("[Fatal]"), std::string::npos) << log;
}

}  // namespace
