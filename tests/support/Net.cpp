#include "support/Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testenv {

std::string LoopbackAddr(int host) {
  const int pid = getpid();
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + "." +
         std::to_string(host);
}

ClosedPort::ClosedPort() {
  for (int port = 20000 + getpid() % 5000; port < 32768 && m_port == 0; port += 97) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      m_port = port;
    } else if (m_fd >= 0) {
      close(m_fd);
      m_fd = -1;
    }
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
