// Loopback endpoints for tests: addresses of this process's own, a port that
// refuses connections, and whether raw ICMP sockets may be opened here.
#pragma once

#include <string>

namespace testenv {

// A loopback address 127.a.b.<host> of this process's own, apart from those
// of concurrent test processes.
std::string LoopbackAddr(int host);

// A TCP port on 127.0.0.1 that refuses connections: bound for the object's
// lifetime (so that no one else takes it meanwhile) and never listening.
// The port lies below 32768, since the broker port is a signed 16-bit
// setting. port() is 0 when none could be bound. Not thread-safe; owns its
// socket.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// True when this process may open a raw ICMP socket (root or CAP_NET_RAW).
bool CanOpenRawSocket();

}  // namespace testenv

// Skips the calling test where raw ICMP sockets cannot be opened.
#define REQUIRE_RAW_SOCKET() \
  if (!::testenv::CanOpenRawSocket()) GTEST_SKIP() << "no raw-socket privilege here"
