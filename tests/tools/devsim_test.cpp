// The device simulator over loopback, as the tests run it: its standard
// output is a pipe that nobody reads once it is ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "DevProtocol.h"
#include "support/DeviceSimulator.h"
#include "support/Net.h"

namespace {

// A connection to a simulated device. Ask() sends one request line (with
// its line feed) and returns the reply line without its line feed; empty on
// any failure.
class Session {
 public:
  Session(const std::string& addr, int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{3, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Session() { ::close(m_fd); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string Ask(const std::string& line) {
    if (!m_ok || ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return std::string();
    }
    std::string reply;
    char c;
    while (::recv(m_fd, &c, 1, 0) == 1) {
      if (c == '\n') return reply;
      reply += c;
    }
    return std::string();
  }

 private:
  int m_fd;
  bool m_ok = false;
};

TEST(DeviceSimulator, KeepsAnsweringWhenNobodyReadsItsLog) {
  const std::string addr = testenv::LoopbackAddr(7);
  testenv::DeviceSimulator sim(DEVSIM_PATH, {"addr=" + addr + ",port=8000,user=admin,pass=pw"});
  ASSERT_TRUE(sim.ready());
  // Each pair writes two log lines: far more than a pipe holds.
  for (int i = 0; i < 3000; ++i) {
    Session s(addr, 8000);
    ASSERT_EQ(s.Ask(devproto::LoginRequest("admin", "pw")), devproto::kLoginOk) << "pair " << i;
    ASSERT_EQ(s.Ask(std::string(devproto::kLogoutRequest) + "\n"), devproto::kLogoutReply) << "pair " << i;
  }
}

}  // namespace
