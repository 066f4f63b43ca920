// The notification manager against the local RabbitMQ.
#include "mq/Notify2MqManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Notify2MqManager_testutil.h"
#include "support/BrokerQueue.h"
#include "support/TestEnv.h"

namespace {

using notifytest::CountLines;
using notifytest::Lines;
using notifytest::Manager;
using notifytest::OwnBrokerPorts;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using notifytest::kSeparator;

// Adds nothing to ManagerTest. Each test gets its own scratch directory, routing key and queue
// name, but the manager is the one process-wide singleton, so state left by earlier tests carries
// over.
class Notify2MqManagerTest : public notifytest::ManagerTest {};

TEST_F(Notify2MqManagerTest, InitLogsMaskedSettingsAndLeavesOneIdleConnection) {
  testenv::LogCapture capture;
  // Snapshot of ports taken before Init, so that only connections opened from here on count below.
  const auto before = OwnBrokerPorts();
  const std::string out = InitWith(testenv::MqPassword());
  EXPECT_EQ(m_init_result, 1);
  const auto lines = Lines(out);
  // Init prints nine lines. Only the header, IP, masked password and connect result are pinned, so
  // the other lines can change without failing this test.
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines[0], "Notify2MqManager  init");
  EXPECT_EQ(lines[1], "ip:127.0.0.1");
  EXPECT_EQ(lines[4], "password:***");
  EXPECT_EQ(lines[8], "Rabbitmq Connect Ret: 0");

  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, toolkit::LWarn);
  EXPECT_EQ(records[0].function, "Init");
  // The record's source line in Notify2MqManager.cpp is pinned, so moving the Init log call breaks
  // this assertion.
  EXPECT_EQ(records[0].line, 85);
  EXPECT_TRUE(EndsWith(records[0].file, "Notify2MqManager.cpp")) << records[0].file;
  // Host, port 5672, user, masked password, exchange, routing key and queue, separated by single
  // spaces.
  EXPECT_EQ(records[0].message, "[Mq conf]: 127.0.0.1 5672 " + testenv::MqUser() +
                                    " *** amq.topic " + m_routekey + " " + m_queue);

  // One new connection stays open; an earlier test's pool was replaced.
  int added = 0;
  // A port counts only when it was absent from the snapshot. Ports that closed since are ignored,
  // which is why replacing an earlier pool still yields exactly one.
  for (int port : OwnBrokerPorts()) added += before.count(port) == 0;
  EXPECT_EQ(added, 1);
}

TEST_F(Notify2MqManagerTest, PushIgnoresEmptyAndOtherMessages) {
  InitWith(testenv::MqPassword());
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  // Capture starts after InitWith, so Init's own record is not seen here.
  testenv::LogCapture capture;
  // Kind 1 but not a face snapshot: ignored like any other kind.
  const std::vector<std::shared_ptr<XCommon::LMsg>> ignored = {
      nullptr, std::make_shared<XCommon::LMsg>(0), std::make_shared<XCommon::LMsg>(2),
      std::make_shared<XCommon::LMsg>(-1), std::make_shared<XCommon::LMsg>(1)};
  // No ignored message may print, log or reach the queue. The 500 ms read gives a wrongly
  // published one time to arrive.
  CaptureStdout();
  for (const auto& msg : ignored) Manager()->Push(msg);
  EXPECT_TRUE(queue.Get(1, std::chrono::milliseconds(500)).empty());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Notify2MqManagerTest, PushReturnsBeforeThePublishAndTheTextArrivesUnchanged) {
  InitWith(testenv::MqPassword());
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  const auto ports = OwnBrokerPorts();
  // JSON, empty and multi-byte UTF-8 payloads, each expected back byte for byte.
  for (const std::string text : {"{\"faceId\":42}", "", "caf\xc3\xa9 snap"}) {
    SCOPED_TRACE(text);
    testenv::LogCapture capture;
    // Holds the worker at its message record, before it publishes.
    auto gate = std::make_shared<notifytest::GateChannel>();
    // The gate blocks the worker when it writes its "[msg]" record, so the publish cannot have
    // happened yet.
    toolkit::Logger::Instance().add(gate);
    CaptureStdout();
    Manager()->Push(std::make_shared<MsgFaceSnaper>(text));
    // An empty read while the gate is shut shows that Push only queued the work and did not
    // publish on the caller's thread.
    EXPECT_TRUE(queue.Get(1, std::chrono::milliseconds(300)).empty()) << "published before Push returned";
    gate->Open();
    EXPECT_EQ(queue.Get(1, std::chrono::seconds(10)), std::vector<std::string>{text});
    ASSERT_TRUE(WaitForRecord(capture, "[msg]"));
    toolkit::Logger::Instance().del(gate);
    // The task prints after its record and its publish. The pause lets those lines reach captured
    // stdout before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the task's last lines
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(CountLines(out, kSeparator), 1) << out;
    EXPECT_EQ(CountLines(out, "Rabbitmq Publish 1 Ret: 0"), 1) << out;

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, toolkit::LWarn);
    EXPECT_EQ(records[0].function, "operator()");
    EXPECT_EQ(records[0].line, 127);
    EXPECT_TRUE(EndsWith(records[0].file, "Notify2MqManager.cpp"));
    EXPECT_EQ(records[0].message, "[msg] Notify2MqManager: " + text);
  }
  // An unchanged port set after three publishes means each one reused the connection Init left
  // open.
  EXPECT_EQ(OwnBrokerPorts(), ports) << "the idle connection is reused, no new one opened";
}

TEST_F(Notify2MqManagerTest, FailedPublishIsRetriedOnNewConnectionsThenFatalRecord) {
  // Every login is refused, so every publish fails.
  const auto before_init = OwnBrokerPorts();
  // The broker refuses the log-in, so Connect reports -4, yet Init still returns 1.
  const std::string init_out = InitWith("not-the-password");
  EXPECT_EQ(Lines(init_out).back(), "Rabbitmq Connect Ret: -4");
  EXPECT_EQ(m_init_result, 1);
  testenv::LogCapture capture;
  CaptureStdout();
  Manager()->Push(std::make_shared<MsgFaceSnaper>("undeliverable"));
  ASSERT_TRUE(WaitForRecord(capture, "[Fatal]"));
  const std::string out = GetCapturedStdout();
  // One separator per attempt: the message is tried five times before the fatal record.
  EXPECT_EQ(CountLines(out, kSeparator), 5) << out;
  // Init's connection, whose log-in failed, was given up unused; each
  // attempt opened its own.
  EXPECT_EQ(CountLines(out, "Rabbitmq Connect Ret: -4"), 5) << out;
  EXPECT_EQ(CountLines(out, "Rabbitmq Publish 1 Ret: 0"), 0) << out;

  const auto fatal = RecordsStartingWith(capture, "[Fatal]");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, toolkit::LError);
  EXPECT_EQ(fatal[0].function, "SendMsg2Mq");
  EXPECT_EQ(fatal[0].line, 160);
  EXPECT_EQ(fatal[0].message,
            "[Fatal]: Notify2MqManager do my best, but can not notify: undeliverable");
  EXPECT_TRUE(RecordsStartingWith(capture, "[Excption]").empty());
  // Every port open now was already open before Init, so no failed connection is left open.
  for (int port : OwnBrokerPorts()) {
    EXPECT_EQ(before_init.count(port), 1u) << "failed connection kept open: " << port;
  }

  // The broken connections were given up: with the right password the next
  // message goes out at its first attempt, on a fresh connection.
  InitWith(testenv::MqPassword());
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  Manager()->Push(std::make_shared<MsgFaceSnaper>("delivered"));
  EXPECT_EQ(queue.Get(1, std::chrono::seconds(10)), std::vector<std::string>{"delivered"});
}

TEST_F(Notify2MqManagerTest, ConcurrentPushesAllArrive) {
  InitWith(testenv::MqPassword());
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  std::set<std::string> expected;
  for (int i = 0; i < 60; ++i) expected.insert("m" + std::to_string(i));
  CaptureStdout();
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([t] {
      // Thread t pushes indices t, t+3, t+6 and so on. For example, thread 1 pushes m1, m4, up to
      // m58, so together the threads push m0 to m59 once each.
      for (int i = t; i < 60; i += 3) Manager()->Push(std::make_shared<MsgFaceSnaper>("m" + std::to_string(i)));
    });
  }
  for (auto& th : pushers) th.join();
  // Checking both the set and the size catches lost messages as well as duplicates.
  const auto got = queue.Get(60, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Only ends the capture; the output is not checked.
  GetCapturedStdout();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(got.size(), 60u);
}

TEST_F(Notify2MqManagerTest, DestructionAtExitPublishesEveryQueuedMessage) {
  // The threadsafe style re-executes the test binary for the child, which is why the child runs
  // this body from its start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's
  // routing key from the environment.
  setenv("NOTIFY_EXIT_ROUTEKEY", m_routekey.c_str(), 0);
  // Because setenv does not overwrite, the child inherits and keeps the parent's key, so both
  // sides use the same routing key.
  m_routekey = std::getenv("NOTIFY_EXIT_ROUTEKEY");
  testenv::BrokerQueue queue("amq.topic", m_routekey);
  ASSERT_TRUE(queue.ready());
  constexpr int kCount = 300;
  // The child queues the messages and exits at once; the holder destroys the
  // manager at exit, which must drain the queue before it stops.
  EXPECT_EXIT(
      {
        InitWith(testenv::MqPassword());
        std::freopen("/dev/null", "w", stdout);
        for (int i = 0; i < kCount; ++i) {
          // Push only queues. The exit right after leaves all 300 messages for the singleton's
          // destruction at exit to publish.
          Manager()->Push(std::make_shared<MsgFaceSnaper>("exit-" + std::to_string(i)));
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Read after the child has exited: all 300 arriving shows that destruction drained the queue.
  const auto got = queue.Get(kCount, std::chrono::seconds(30));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
