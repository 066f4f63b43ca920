// The notification manager's stop against a broker that has frozen: a
// program that embeds the manager, queues events and ends must end within a
// bound, starting no new log-in once the stop has begun.
//
// The program is a forked child (the manager's workers and its exit-time
// destruction belong to it alone; this process never creates a manager).
// The frozen broker listens in this process on a loopback address of the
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
#include "base/Settings.h"
#include "base/SingletonHolder.h"
#include "mq/RabbitmqClient.h"
#include "support/Net.h"
#include "support/TestEnv.h"
#include "support/Wait.h"
#include "toolkit/Logger.h"

namespace {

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

TEST(Notify2MqManagerStopTest, StopWithFrozenBrokerEndsInBoundAndDropsWhatIsLeft) {
  const std::string addr = testenv::LoopbackAddr(17);
  testenv::TempDir dir;
  dir.Write("config.ini", "[MQ]\nIP=" + addr + "\nUSER=u\nPASS=p\nExchange=ex\nRoutekey=rk\n");

  // The child is forked while this process has one thread; it starts once
  // the frozen broker listens.
  int start[2], pushed[2], go[2], records[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(pushed), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(records), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(start[1]);
    close(pushed[0]);
    close(go[1]);
    close(records[0]);
    char s = 0;
    if (read(start[0], &s, 1) != 1 || s != 's') _exit(0);
    if (chdir(dir.path().c_str()) != 0) _exit(3);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
    toolkit::Logger::Instance().add(std::make_shared<PipeChannel>(records[1]));
    Notify2MqManager* manager = XCommon::SingletonHolder<Notify2MqManager>::Instance();
    manager->Init();  // its log-in waits out the client's time-out
    manager->Start();
    for (int i = 0; i < kEvents; ++i) manager->Push(std::make_shared<MsgFaceSnaper>("ev" + std::to_string(i)));
    (void)!write(pushed[1], "p", 1);
    char c;
    (void)!read(go[0], &c, 1);
    std::exit(0);  // the holder destroys the manager at exit
  }
  close(start[0]);
  close(pushed[1]);
  close(go[0]);
  close(records[1]);
  notifytest::FrozenBroker broker(addr, kBrokerPort);
  (void)!write(start[1], broker.ready() ? "s" : "x", 1);
  close(start[1]);
  char c;
  if (!broker.ready() || read(pushed[0], &c, 1) != 1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "no frozen broker on " << addr << " or the child did not start";
  }

  // Init's connection, then one log-in per worker, all under way together.
  const bool sideBySide = testenv::WaitUntil([&] { return broker.Accepted() == 1 + kWorkers; },
                                             std::chrono::seconds(CRabbitmqClient::kRpcTimeoutSec / 2));
  EXPECT_TRUE(sideBySide) << "log-ins ran one after another: " << broker.Accepted() << " connections";
  testenv::WaitUntil([&] { return broker.Accepted() >= 1 + kWorkers; },
                     std::chrono::seconds(4 * CRabbitmqClient::kRpcTimeoutSec));
  const int acceptedAtStop = broker.Accepted();

  const auto stop = std::chrono::steady_clock::now();
  (void)!write(go[1], "g", 1);
  close(go[1]);
  int status = 0;
  const bool ended = testenv::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                        std::chrono::seconds(60), std::chrono::milliseconds(20));
  const double seconds = testenv::SecondsSince(stop);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::string log = ReadAll(records[0]);
  close(records[0]);
  close(pushed[0]);
  std::printf("stop took %.1f s\n", seconds);

  EXPECT_EQ(broker.Accepted(), acceptedAtStop) << "a new log-in was started after the stop began";
  ASSERT_TRUE(ended) << "the stop did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(seconds, 30.0);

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

}  // namespace
