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
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "MqConnection_testutil.h"
#include "Notify2MqManager_child_testutil.h"
#include "StallingBroker_testutil.h"
#include "base/Settings.h"
#include "mq/RabbitmqClient.h"
#include "support/Net.h"
#include "support/TestEnv.h"
#include "support/Wait.h"
#include "toolkit/Logger.h"

namespace {

using mqtest::StallingBroker;
using notifytest::Lines;
using notifytest::ManagerChild;

constexpr int kEvents = 8;
constexpr int kWorkers = 4;

// The child's set-up in one case: its first publish holds the moment after
// the broker's answer to its channel close until the client's progress watch
// has given the connection up (past kWriteTimeoutSec).
void HoldFirstCloseReply() {
  static std::atomic<bool> held{false};
  if (!held.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CRabbitmqClient::kWriteTimeoutSec * 1000 + 1500));
  }
}
void SetHoldFirstCloseReply() { CRabbitmqClient::s_pfnAfterCloseReply = &HoldFirstCloseReply; }

// The config of a program whose broker is a stand-in at `addr`.
std::string StandInConfig(const std::string& addr) {
  return "[MQ]\nIP=" + addr + "\nUSER=u\nPASS=p\nExchange=ex\nRoutekey=rk\n";
}

TEST(Notify2MqManagerStopTest, StopWithFrozenBrokerEndsInBoundAndDropsWhatIsLeft) {
  const std::string addr = testenv::LoopbackAddr(17);

  // Its Init's log-in waits out the client's time-out.
  ManagerChild child(StandInConfig(addr), kEvents);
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

  ManagerChild child(StandInConfig(addr), kEvents);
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
  ManagerChild child(StandInConfig(addr), 1);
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
  ManagerChild child(StandInConfig(addr), 1);  // forked before the stand-in's threads exist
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
  ManagerChild child(StandInConfig(addr), 1, &SetHoldFirstCloseReply);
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
