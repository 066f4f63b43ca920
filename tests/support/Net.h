// Loopback endpoints for tests: addresses of this process's own, a port that
// refuses connections (and the bind behind it, for listeners that need a port
// of the same kind), and whether raw ICMP sockets may be opened here.
#pragma once

#include <string>

namespace testenv {

// A loopback address 127.a.b.<host> of this process's own, apart from those
// of concurrent test processes.
std::string LoopbackAddr(int host);

// Binds `fd`, an AF_INET stream socket, to a port on 127.0.0.1 below 32768
// (the broker port is a signed 16-bit setting), spread by process id apart
// from those of concurrent test processes. Returns the port, or 0 when none
// could be bound; the caller keeps owning `fd`.
int BindLowLoopbackPort(int fd);

// A TCP port on 127.0.0.1 that refuses connections: bound for the object's
// lifetime (so that no one else takes it meanwhile) and never listening.
// The port is one of BindLowLoopbackPort. port() is 0 when none could be
// bound. Not thread-safe; owns its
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
