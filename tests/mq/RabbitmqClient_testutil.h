// Helpers of the AMQP client tests: an independent broker client (pika, run
// as a child process), a raw rabbitmq-c consumer that keeps a queue in use,
// and loopback sockets for a broker that is absent or never answers.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/TestEnv.h"

namespace mqtest {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 5672;

// Runs the pika helper with `args` and returns its standard output. The
// credentials travel in the environment, never on a command line.
inline std::string Peek(const std::string& args) {
  setenv("PEEK_MQ_USER", testenv::MqUser().c_str(), 1);
  setenv("PEEK_MQ_PASSWORD", testenv::MqPassword().c_str(), 1);
  std::string cmd = std::string("/usr/bin/python3 ") + RABBITMQ_PEEK_SCRIPT + " " + args;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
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

// A loopback port with nothing listening on it (taken from the kernel, then
// released).
inline int DeadPort() {
  SilentListener l;
  return l.Port();
}

// A second connection that consumes from a queue until destroyed.
class RawConsumer {
 public:
  explicit RawConsumer(const std::string& queue) {
    m_conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(m_conn);
    if (sock == nullptr || amqp_socket_open(sock, kHost, kPort) != AMQP_STATUS_OK) return;
    if (amqp_login(m_conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, testenv::MqUser().c_str(),
                   testenv::MqPassword().c_str())
            .reply_type != AMQP_RESPONSE_NORMAL)
      return;
    amqp_channel_open(m_conn, 1);
    amqp_basic_consume(m_conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    m_ok = amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~RawConsumer() {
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

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mqtest
