// The pooled broker connection and its pool, against the local RabbitMQ.
#include "mq/MqConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MqConnection_testutil.h"
#include "support/BrokerQueue.h"
#include "support/Net.h"
#include "support/TestEnv.h"
#include "toolkit/ResourcePool.h"

namespace {

using notifytest::Lines;
using notifytest::OwnBrokerPorts;
using Pool = toolkit::ResourcePool<MqConnection>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Settings {
  std::string host = testenv::kBrokerHost;
  short port = testenv::kBrokerPort;
  std::string user = testenv::MqUser();
  std::string password = testenv::MqPassword();
  std::string exchange = "amq.topic";
  std::string routekey = testenv::UniqueName("notify.conn");
  std::string queue = "q-unused";
};

std::unique_ptr<Pool> MakePool(Settings& s) {
  return std::make_unique<Pool>(s.host, s.port, s.user, s.password, s.exchange, s.routekey,
                                s.queue);
}

TEST(MqConnectionTest, ConstructorPrintsSettingsWithMaskedPasswordThenConnects) {
  struct Case {
    const char* password;
    int connect_ret;
  };
  const std::string real = testenv::MqPassword();
  const Case cases[] = {{real.c_str(), 0}, {"", -4}, {"wrong *** secret", -4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_ret);
    const auto before = OwnBrokerPorts();
    CaptureStdout();
    auto conn = std::make_unique<MqConnection>(testenv::kBrokerHost, testenv::kBrokerPort,
                                               testenv::MqUser(), c.password, "ex.a", "key.b",
                                               "queue.c");
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Lines(out), (std::vector<std::string>{
                              std::string("ip:") + testenv::kBrokerHost,
                              "port:" + std::to_string(testenv::kBrokerPort),
                              "user:" + testenv::MqUser(),
                              "password:***", "exchange:ex.a", "Routekey:key.b", "queue:queue.c",
                              "Rabbitmq Connect Ret: " + std::to_string(c.connect_ret)}));
    if (*c.password != '\0') {
      EXPECT_EQ(out.find(c.password), std::string::npos);
    }
    if (c.connect_ret == 0) {
      EXPECT_EQ(OwnBrokerPorts().size(), before.size() + 1);
    }
  }
}

TEST(MqConnectionTest, SendMsgPublishesBodyUnchangedAndReportsSuccess) {
  Settings s;
  testenv::BrokerQueue queue(s.exchange, s.routekey);
  ASSERT_TRUE(queue.ready());
  MqConnection conn(s.host, s.port, s.user, s.password, s.exchange, s.routekey, s.queue);
  const std::vector<std::string> bodies = {"{\"face\":1}", "", std::string("a\0b", 3)};
  for (const auto& body : bodies) {
    CaptureStdout();
    EXPECT_TRUE(conn.SendMsg(s.exchange, s.routekey, body));
    const auto lines = Lines(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "exchanage:amq.topic");
    EXPECT_EQ(lines[1], "routine:" + s.routekey);
    EXPECT_EQ(lines[3], "Rabbitmq Publish 1 Ret: 0");
  }
  EXPECT_EQ(queue.Get(3, std::chrono::seconds(10)), bodies);
}

TEST(MqConnectionPoolTest, FirstObtainConnectsAndReuseOpensNothing) {
  Settings s;
  const auto before = OwnBrokerPorts();
  auto pool = MakePool(s);
  EXPECT_EQ(OwnBrokerPorts(), before);  // building the pool opens nothing

  CaptureStdout();
  auto handle = pool->obtain();
  EXPECT_EQ(Lines(GetCapturedStdout()).back(), "Rabbitmq Connect Ret: 0");
  auto now = OwnBrokerPorts();
  ASSERT_EQ(now.size(), before.size() + 1);
  int port = 0;
  for (int p : now) {
    if (before.count(p) == 0) port = p;
  }
  EXPECT_EQ(notifytest::BrokerPeerPorts().count(port), 1u) << "the broker lists the connection";
  handle.reset();
  EXPECT_EQ(pool->idleSize(), 1u);

  CaptureStdout();
  handle = pool->obtain();
  EXPECT_EQ(GetCapturedStdout(), "");  // no new connection, nothing printed
  EXPECT_EQ(pool->idleSize(), 0u);
  EXPECT_EQ(OwnBrokerPorts(), now);
  testenv::BrokerQueue queue(s.exchange, s.routekey);
  ASSERT_TRUE(queue.ready());
  CaptureStdout();
  EXPECT_TRUE(handle->SendMsg(s.exchange, s.routekey, "reused"));
  GetCapturedStdout();
  EXPECT_EQ(queue.Get(1, std::chrono::seconds(10)), std::vector<std::string>{"reused"});
}

TEST(MqConnectionPoolTest, GivenUpAndSurplusConnectionsAreClosedCleanly) {
  Settings s;
  notifytest::BrokerLogWatch log;
  auto pool = MakePool(s);
  const auto before = OwnBrokerPorts();
  CaptureStdout();
  std::vector<toolkit::shared_ptr_imp<MqConnection>> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(pool->obtain());
  GetCapturedStdout();
  auto opened = OwnBrokerPorts();
  ASSERT_EQ(opened.size(), before.size() + 10);

  handles[0].quit(true);  // given up: closed, not kept
  handles.clear();        // 9 come back: 8 stay idle, the ninth is closed
  EXPECT_EQ(pool->idleSize(), 8u);
  EXPECT_EQ(OwnBrokerPorts().size(), before.size() + 8);

  pool.reset();  // closes the idle ones
  EXPECT_EQ(OwnBrokerPorts(), before);
  ASSERT_TRUE(log.available()) << "broker log not readable: " << testenv::BrokerLog();
  for (int port : opened) {
    if (before.count(port) == 0) {
      EXPECT_TRUE(log.SawCleanClose(port)) << "port " << port;
    }
  }
}

TEST(MqConnectionPoolTest, ReleaseAfterPoolIsDestroyedClosesTheConnection) {
  Settings s;
  const auto before = OwnBrokerPorts();
  auto pool = MakePool(s);
  CaptureStdout();
  auto handle = pool->obtain();
  GetCapturedStdout();
  pool.reset();
  EXPECT_EQ(OwnBrokerPorts().size(), before.size() + 1);  // still lent out
  handle.reset();
  EXPECT_EQ(OwnBrokerPorts(), before);
}

TEST(MqConnectionPoolTest, RefusedBrokerStillYieldsHandlesThatFailToPublish) {
  Settings s;
  const testenv::ClosedPort refusing;  // refuses while it lives
  s.port = static_cast<short>(refusing.port());
  ASSERT_NE(s.port, 0);
  auto pool = MakePool(s);
  CaptureStdout();
  auto handle = pool->obtain();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->SendMsg(s.exchange, s.routekey, "lost"));
  const auto lines = Lines(GetCapturedStdout());
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[7], "Rabbitmq Connect Ret: -3");
  EXPECT_EQ(lines[11].rfind("Rabbitmq Publish 1 Ret: -", 0), 0u) << lines[11];
  handle.reset();
  EXPECT_EQ(pool->idleSize(), 1u);  // the pool itself does not judge connections
}

}  // namespace
