/*
 * Picks loopback endpoints from the process id, so that concurrent test processes rarely collide.
 * ClosedPort keeps one such port bound, without listening, for its lifetime.
 */
#include "support/Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testenv {

std::string LoopbackAddr(int host) {
  const int pid = getpid();
  // For example, pid 1234 gives 100 + 1234 % 150 = 134 and (1234 / 150) % 250 = 8, so the address
  // is 127.134.8.<host>.
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + "." +
         std::to_string(host);
}

int BindLowLoopbackPort(int fd) {
  if (fd < 0) return 0;
  const int start = 10000 + getpid() % 20000;
  for (int i = 0; i < 500; ++i) {
    // Steps of 37 modulo 22000 keep every port within 10000..31999; for example, pid 5 tries
    // 10005, then 10042, then 10079.
    const int port = 10000 + (start - 10000 + i * 37) % 22000;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  return 0;
}

ClosedPort::ClosedPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  m_port = BindLowLoopbackPort(m_fd);
  if (m_port == 0 && m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
}

ClosedPort::~ClosedPort() {
  if (m_fd >= 0) close(m_fd);
}

bool CanOpenRawSocket() {
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace testenv
