// CRabbitmqClient against the local RabbitMQ broker, and against loopback
// ports where no broker listens or where a listener never answers.
#include "mq/RabbitmqClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RabbitmqClient_testutil.h"
#include "support/Net.h"
#include "support/TestEnv.h"

using mqtest::Peek;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

void ConnectOrFail(CRabbitmqClient& client) {
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(), testenv::MqPassword()),
            0);
}

// A plain queue that outlives consumers, removed again at the end.
class ScopedQueue {
 public:
  explicit ScopedQueue(const std::string& prefix) : m_name(testenv::UniqueName(prefix)) {
    EXPECT_EQ(Peek("declare " + m_name), "ok\n");
  }
  ~ScopedQueue() { Peek("delete " + m_name); }
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

// ---------------------------------------------------------------- ErrorMsg

TEST(RabbitmqClientErrorMsg, OneLinePerReplyType) {
  char connText[] = "ACCESS_REFUSED - Login was refused";
  amqp_connection_close_t connClose{};
  connClose.reply_code = 403;
  connClose.reply_text.bytes = connText;
  connClose.reply_text.len = 14;  // only "ACCESS_REFUSED": printed by length
  char chanText[] = {'N', 'O', 'T', '_', 'F', 'O', 'U', 'N', 'D', 'x'};  // no NUL at all
  amqp_channel_close_t chanClose{};
  chanClose.reply_code = 404;
  chanClose.reply_text.bytes = chanText;
  chanClose.reply_text.len = 9;

  auto reply = [](int type, amqp_method_number_t id, void* decoded, int libError) {
    amqp_rpc_reply_t r{};
    r.reply_type = static_cast<amqp_response_type_enum>(type);
    r.reply.id = id;
    r.reply.decoded = decoded;
    r.library_error = libError;
    return r;
  };
  // A reply type outside 0..3 is not a valid value of the enumeration, so it
  // has no case here (UBSan rejects making one).
  struct Case {
    const char* what;
    amqp_rpc_reply_t reply;
    std::string line;
    int result;
  };
  const Case cases[] = {
      {"normal", reply(AMQP_RESPONSE_NORMAL, 0, nullptr, 0), "", 0},
      {"none", reply(AMQP_RESPONSE_NONE, 0, nullptr, 0), "ctx: missing RPC reply type!\n", -1},
      {"library", reply(AMQP_RESPONSE_LIBRARY_EXCEPTION, 0, nullptr, AMQP_STATUS_TIMEOUT),
       std::string("ctx: ") + amqp_error_string2(AMQP_STATUS_TIMEOUT) + "\n", -1},
      {"connection close",
       reply(AMQP_RESPONSE_SERVER_EXCEPTION, AMQP_CONNECTION_CLOSE_METHOD, &connClose, 0),
       "ctx: server connection error 403h, message: ACCESS_REFUSED\n", -1},
      {"channel close",
       reply(AMQP_RESPONSE_SERVER_EXCEPTION, AMQP_CHANNEL_CLOSE_METHOD, &chanClose, 0),
       "ctx: server channel error 404h, message: NOT_FOUND\n", -1},
      {"other method", reply(AMQP_RESPONSE_SERVER_EXCEPTION, AMQP_BASIC_CANCEL_METHOD, nullptr, 0),
       "ctx: unknown server error, method id 0x003C001E\n", -1},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    int result = CRabbitmqClient::ErrorMsg(c.reply, "ctx");
    EXPECT_EQ(GetCapturedStderr(), c.line) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
}

// ------------------------------------------------------- no connection

TEST(RabbitmqClientLifecycle, NewClientHasNoConnection) {
  CaptureStdout();
  CaptureStderr();
  {
    CRabbitmqClient client;
    std::vector<std::string> messages{"kept"};
    EXPECT_EQ(client.Disconnect(), 0);
    EXPECT_EQ(client.Publish("m", "ex", "rk"), -1);
    EXPECT_EQ(client.ExchangeDeclare("ex", "direct"), -1);
    EXPECT_EQ(client.QueueDeclare("q"), -1);
    EXPECT_EQ(client.QueueBind("q", "ex", "rk"), -1);
    EXPECT_EQ(client.QueueUnbind("q", "ex", "rk"), -1);
    EXPECT_EQ(client.QueueDelete("q", 0), -1);
    EXPECT_EQ(client.Consumer("q", messages, 1, nullptr), -1);
    EXPECT_EQ(messages, std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(GetCapturedStderr(),
            "publish m_pConn is null, publish failed\n"
            "QueueDeclare m_pConn is null\n"
            "QueueBind m_pConn is null\n"
            "QueueUnbind m_pConn is null\n"
            "QueueDelete m_pConn is null\n"
            "Consumer m_pConn is null, Consumer failed\n");
  EXPECT_EQ(GetCapturedStdout(), "");
}

// The order the poll cycle sees when no broker listens: every step fails
// fast, and the destructor's second close is the last line.
TEST(RabbitmqClientLifecycle, NoBrokerAtAddress) {
  const testenv::ClosedPort closed;
  const int port = closed.port();
  ASSERT_NE(port, 0);
  const std::string sockErr = amqp_error_string2(AMQP_STATUS_SOCKET_ERROR);
  CaptureStdout();
  CaptureStderr();
  std::string afterConnect, afterPublish, afterDisconnect;
  {
    CRabbitmqClient client;
    EXPECT_EQ(client.Connect(testenv::kBrokerHost, port, "someone", "Secr3tPw"), -3);
    afterConnect = GetCapturedStderr();
    CaptureStderr();
    EXPECT_EQ(client.Publish("m", "ex", "rk"), -2);
    afterPublish = GetCapturedStderr();
    CaptureStderr();
    EXPECT_EQ(client.Disconnect(), -1);
    afterDisconnect = GetCapturedStderr();
    CaptureStderr();
  }
  const std::string inDestructor = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(afterConnect, "amqp socket open failed\n");
  EXPECT_EQ(afterPublish.rfind("open channel: ", 0), 0u) << afterPublish;
  EXPECT_EQ(afterDisconnect.rfind("Closing connection: ", 0), 0u) << afterDisconnect;
  EXPECT_EQ(inDestructor, afterDisconnect);
  for (const std::string* s : {&afterConnect, &afterPublish, &afterDisconnect}) {
    EXPECT_EQ(std::count(s->begin(), s->end(), '\n'), 1) << *s;
    EXPECT_EQ(s->find("Secr3tPw"), std::string::npos);
  }
}

// The broker refuses the log-in with its connection.close: a wrong password,
// or a user without rights on the vhost "/" (whose connection the broker
// holds open until it gets close-ok). The close is answered and the
// connection given up, so the publish that follows fails at once, and
// nothing tries to close the dead connection again.
TEST(RabbitmqClientLifecycle, RefusedLogin) {
  mqtest::BrokerUser noRights(false);
  ASSERT_TRUE(noRights.ok());
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    std::string reply;
  };
  const Case cases[] = {
      {"wrong password", testenv::MqUser(), "wrong-" + testenv::MqPassword(),
       "server connection error 403h, message: ACCESS_REFUSED - "},
      {"no rights on the vhost", noRights.name(), noRights.password(),
       "server connection error 530h, message: NOT_ALLOWED - access to vhost '/' refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
      CRabbitmqClient client;
      EXPECT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, c.user, c.password), -4);
      EXPECT_FALSE(client.Usable());
      EXPECT_EQ(client.Publish("m", "", "rk"), -2);
      EXPECT_EQ(client.Disconnect(), 0);
    }
    EXPECT_LT(testenv::SecondsSince(start), 2.0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("Logging in: " + c.reply, 0), 0u) << err;
    EXPECT_EQ(err.find(c.password), std::string::npos);
    EXPECT_NE(err.find("\nopen channel: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err;
  }
}

// A second Connect closes and releases the state of the first one.
TEST(RabbitmqClientLifecycle, ConnectAgainReplacesTheState) {
  const testenv::ClosedPort closed;
  CaptureStderr();
  CRabbitmqClient client;
  EXPECT_EQ(client.Connect(testenv::kBrokerHost, closed.port(), "u", "p"), -3);
  EXPECT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(), testenv::MqPassword()),
            0);
  EXPECT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, testenv::MqUser(), testenv::MqPassword()),
            0);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("amqp socket open failed\nClosing connection: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  CaptureStderr();
  EXPECT_EQ(client.Publish("m", "", testenv::UniqueName("rmqc-nobody")), 0);
  EXPECT_EQ(client.Disconnect(), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A listener that accepts the connection and never sends the protocol
// greeting: the login gives up after the handshake time-out, the later
// operations fail at once on the closed socket, and the disconnect only
// releases the state.
TEST(RabbitmqClientLifecycle, SilentListenerTimesOut) {
  mqtest::SilentListener listener;
  ASSERT_NE(listener.Port(), 0);
  CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  {
    CRabbitmqClient client;
    EXPECT_EQ(client.Connect(testenv::kBrokerHost, listener.Port(), "u", "p"), -4);
    EXPECT_LT(testenv::SecondsSince(start), CRabbitmqClient::kRpcTimeoutSec + 3);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Publish("m", "ex", "rk"), -2);
    EXPECT_FALSE(client.Usable());
    EXPECT_EQ(client.Disconnect(), 0);
  }
  EXPECT_LT(testenv::SecondsSince(start), 2.0);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Logging in: ", 0), 0u) << err;
  EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err;
}

// ---------------------------------------------------------- publish

TEST(RabbitmqClientPublish, ArrivesByteForByteWithoutProperties) {
  ScopedQueue queue("rmqc-bytes");
  const std::string withNul("a\0b\0\0c", 6);
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  CRabbitmqClient client;
  ConnectOrFail(client);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(client.Publish("{\"k\":1}", "", queue.name()), 0);
  EXPECT_EQ(client.Publish("", "", queue.name()), 0);
  EXPECT_EQ(client.Publish(withNul, "", queue.name()), 0);
  // A routing key is cut at its first NUL byte.
  EXPECT_EQ(client.Publish(big, "", queue.name() + std::string("\0junk", 5)), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Peek("get " + queue.name() + " 10"),
            mqtest::Hex("{\"k\":1}") + " noprops\n- noprops\n" + mqtest::Hex(withNul) +
                " noprops\n" + mqtest::Hex(big) + " noprops\nleft 0\n");
}

// The broker refuses a publish by closing channel 1: to an exchange that
// it does not have, and from a user whose rights were taken meanwhile. The
// publish failed, and says so with the broker's reply; only the channel was
// closed (the client confirms that close), so the same connection publishes
// again.
TEST(RabbitmqClientPublish, RefusedPublishFailsAndTheConnectionStaysUsable) {
  ScopedQueue queue("rmqc-refused");
  mqtest::BrokerUser user(true);
  ASSERT_TRUE(user.ok());
  CRabbitmqClient client;
  ASSERT_EQ(client.Connect(testenv::kBrokerHost, testenv::kBrokerPort, user.name(), user.password()),
            0);
  // A refused publish, then one that the broker takes on the same client.
  const auto refusedThenNext = [&](const std::string& exchange, const std::string& reply,
                                   const std::function<bool()>& between) {
    CaptureStderr();
    EXPECT_EQ(client.Publish("refused", exchange, queue.name()), -3);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "publish amqp_basic_publish failed\namqp_basic_publish: " + reply);
    EXPECT_TRUE(client.Usable());
    ASSERT_TRUE(between());
    CaptureStderr();
    EXPECT_EQ(client.Publish("next", "", queue.name()), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
  };
  const std::string missing = testenv::UniqueName("rmqc-no-such-ex");
  refusedThenNext(missing,
                  "server channel error 404h, message: NOT_FOUND - no exchange '" + missing +
                      "' in vhost '/'\n",
                  [] { return true; });
  ASSERT_TRUE(user.Forbid());
  refusedThenNext("",
                  "server channel error 403h, message: ACCESS_REFUSED - access to exchange "
                  "'amq.default' in vhost '/' refused for user '" +
                      user.name() + "'\n",
                  [&] { return user.Permit(); });
  EXPECT_EQ(Peek("get " + queue.name() + " 5"),
            mqtest::Hex("next") + " noprops\n" + mqtest::Hex("next") + " noprops\nleft 0\n");
  EXPECT_EQ(client.Disconnect(), 0);
}

// ------------------------------------------------ declarations, bindings

TEST(RabbitmqClientDeclare, QueueLifecycleThroughAnExchange) {
  const std::string exchange = testenv::UniqueName("rmqc-ex");
  const std::string queue = testenv::UniqueName("rmqc-bound");
  CRabbitmqClient client;
  ConnectOrFail(client);
  CaptureStderr();
  ASSERT_EQ(client.ExchangeDeclare(exchange, "direct"), 0);
  ASSERT_EQ(client.QueueDeclare(queue), 0);
  ASSERT_EQ(client.QueueBind(queue, exchange, "key1"), 0);
  EXPECT_EQ(client.Publish("routed", exchange, "key1"), 0);
  EXPECT_EQ(client.Publish("other key", exchange, "key2"), 0);
  EXPECT_EQ(Peek("count " + queue), "left 1\n");
  EXPECT_EQ(client.QueueUnbind(queue, exchange, "key1"), 0);
  EXPECT_EQ(client.Publish("after unbind", exchange, "key1"), 0);
  EXPECT_EQ(Peek("get " + queue + " 5"), mqtest::Hex("routed") + " noprops\nleft 0\n");
  EXPECT_EQ(client.QueueDelete(queue, 0), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(Peek("count " + queue), "missing\n");

  // Refusals come back as the broker's channel error, and the same client
  // goes on working afterwards.
  CaptureStderr();
  EXPECT_EQ(client.ExchangeDeclare(exchange, "fanout"), -1);  // exists as direct
  EXPECT_EQ(client.QueueBind(queue, exchange, "k"), -1);       // queue is gone
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("exchange_declare: server channel error 406h, message: PRECONDITION_FAILED",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("\nqueue_bind: server channel error 404h, message: NOT_FOUND"),
            std::string::npos)
      << err;
  EXPECT_EQ(Peek("delete-exchange " + exchange), "ok\n");
}

TEST(RabbitmqClientDeclare, DeleteIfUnusedRefusesAQueueInUse) {
  ScopedQueue queue("rmqc-in-use");
  CRabbitmqClient client;
  ConnectOrFail(client);
  {
    mqtest::RawConsumer consumer(queue.name());
    ASSERT_TRUE(consumer.ok());
    CaptureStderr();
    EXPECT_EQ(client.QueueDelete(queue.name(), 1), -3);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("delete queue: server channel error 406h, message: PRECONDITION_FAILED", 0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(Peek("count " + queue.name()), "left 0\n");
  }
  EXPECT_EQ(client.QueueDelete(queue.name(), 1), 0);
  EXPECT_EQ(Peek("count " + queue.name()), "missing\n");
}

// ---------------------------------------------------------- Consumer

class RabbitmqClientConsumer : public testing::Test {
 protected:
  void SetUp() override {
    ConnectOrFail(m_client);
    m_timeout = {0, 300000};
  }
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(m_client.Publish("m" + std::to_string(i), "", m_queue.name()), 0);
    }
  }
  CRabbitmqClient m_client;
  ScopedQueue m_queue{"rmqc-consume"};
  struct timeval m_timeout {};
};

TEST_F(RabbitmqClientConsumer, TakesOnlyTheCountAsked) {
  Fill(5);
  std::vector<std::string> got{"before"};
  CaptureStderr();
  EXPECT_EQ(m_client.Consumer(m_queue.name(), got, 3, &m_timeout), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(got, (std::vector<std::string>{"before", "m0", "m1", "m2"}));
  EXPECT_EQ(Peek("get " + m_queue.name() + " 5"),
            mqtest::Hex("m3") + " noprops\n" + mqtest::Hex("m4") + " noprops\nleft 0\n");
}

TEST_F(RabbitmqClientConsumer, TimeOuts) {
  std::vector<std::string> got;
  CaptureStderr();
  EXPECT_EQ(m_client.Consumer(m_queue.name(), got, 1, &m_timeout), -2);
  EXPECT_EQ(GetCapturedStderr(), "Consumer amqp_channel_close failed\n");
  EXPECT_TRUE(got.empty());

  Fill(2);
  CaptureStderr();
  EXPECT_EQ(m_client.Consumer(m_queue.name(), got, 4, &m_timeout), 0);
  EXPECT_EQ(GetCapturedStderr(), "Consumer amqp_channel_close failed\n");
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(Peek("count " + m_queue.name()), "left 0\n");  // both acknowledged
}

// Count 0 starts a consumer without prefetch limit and closes it at once;
// deliveries sent ahead go back to the queue and are not handed out twice.
TEST_F(RabbitmqClientConsumer, CountZeroReturnsAtOnce) {
  Fill(3);
  std::vector<std::string> got{"x"};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_client.Consumer(m_queue.name(), got, 0, nullptr), 0);
  EXPECT_LT(testenv::SecondsSince(start), 1.0);
  EXPECT_EQ(got, std::vector<std::string>{"x"});
  got.clear();
  CaptureStderr();
  EXPECT_EQ(m_client.Consumer(m_queue.name(), got, 5, &m_timeout), 0);
  EXPECT_EQ(GetCapturedStderr(), "Consumer amqp_channel_close failed\n");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(Peek("count " + m_queue.name()), "left 0\n");
}

TEST_F(RabbitmqClientConsumer, MissingQueueIsRefused) {
  std::vector<std::string> got;
  CaptureStderr();
  EXPECT_EQ(m_client.Consumer(testenv::UniqueName("rmqc-no-queue"), got, 1, &m_timeout), -3);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Consuming: server channel error 404h, message: NOT_FOUND", 0), 0u) << err;
  Fill(1);
  EXPECT_EQ(m_client.Consumer(m_queue.name(), got, 1, &m_timeout), 0);
  EXPECT_EQ(got, std::vector<std::string>{"m0"});
}

}  // namespace
