// Helpers of the AMQP client tests: an independent broker client (pika, run
// as a child process), a raw rabbitmq-c consumer that keeps a queue in use,
// a broker user of a test's own, and a loopback listener for a broker that
// never answers. (A port where no broker listens: testenv::ClosedPort.)
#pragma once

#include <amqp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/BrokerQueue.h"
#include "support/TestEnv.h"

namespace mqtest {

// Runs the pika helper with `args` and returns its standard output. The
// credentials travel in the environment, never on a command line.
inline std::string Peek(const std::string& args) {
  setenv("PEEK_MQ_USER", testenv::MqUser().c_str(), 1);
  setenv("PEEK_MQ_PASSWORD", testenv::MqPassword().c_str(), 1);
  return testenv::RunCommand(std::string("/usr/bin/python3 ") + RABBITMQ_PEEK_SCRIPT + " " + args);
}

inline std::string Hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A user of the run's broker for one test, with a random password, that
// has all rights on the vhost "/" or none; deleted by the destructor. The
// password goes to rabbitmqctl on standard input, never on a command line.
class BrokerUser {
 public:
  explicit BrokerUser(bool permitted) : m_name(testenv::UniqueName("rmqc-user")) {
    testenv::RequireTestEnv();  // only the run's own broker
    std::ifstream random("/dev/urandom", std::ios::binary);
    char bytes[12] = {};
    random.read(bytes, sizeof bytes);
    m_password = Hex(std::string(bytes, sizeof bytes));
    FILE* ctl = popen(("rabbitmqctl -q add_user '" + m_name + "' >/dev/null").c_str(), "w");
    if (ctl == nullptr) return;
    std::fprintf(ctl, "%s\n", m_password.c_str());
    m_added = pclose(ctl) == 0;
    m_ok = m_added && random && (!permitted || Permit());
  }
  ~BrokerUser() {
    if (m_added) testenv::BrokerCtl("delete_user '" + m_name + "'");
  }
  BrokerUser(const BrokerUser&) = delete;
  BrokerUser& operator=(const BrokerUser&) = delete;

  // False when the user could not be made as asked.
  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }
  const std::string& password() const { return m_password; }
  // Gives or takes all rights on the vhost "/"; true when rabbitmqctl did.
  bool Permit() { return testenv::BrokerCtl("set_permissions -p / '" + m_name + "' '.*' '.*' '.*'"); }
  bool Forbid() { return testenv::BrokerCtl("clear_permissions -p / '" + m_name + "'"); }

 private:
  std::string m_name;
  std::string m_password;
  bool m_added = false;
  bool m_ok = false;
};

// A loopback TCP listener that accepts connections (the kernel completes
// the handshake) and never writes a byte. Port() is 0 if it could not be made.
class SilentListener {
 public:
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    m_port = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (m_fd >= 0) close(m_fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A second connection that consumes from a queue until destroyed. Owns its
// connection.
class RawConsumer {
 public:
  explicit RawConsumer(const std::string& queue) : m_conn(testenv::OpenBrokerChannel()) {
    if (m_conn == nullptr) return;
    amqp_basic_consume(m_conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    m_ok = amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~RawConsumer() {
    if (m_conn == nullptr) return;
    if (m_ok) amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(m_conn);
  }
  RawConsumer(const RawConsumer&) = delete;
  RawConsumer& operator=(const RawConsumer&) = delete;
  bool ok() const { return m_ok; }

 private:
  amqp_connection_state_t m_conn = nullptr;
  bool m_ok = false;
};

}  // namespace mqtest
