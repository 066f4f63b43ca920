// SlowRelay: a loopback relay between a client and the run's private broker
// (127.0.0.1:5672) that takes the client's bytes slowly, as a slow link
// does, so that a test can act on the broker while a message is still
// moving; and CloseBrokerConnection, the operator's forced close of one
// connection through rabbitmqctl.
//
// The relay listens on 127.0.0.1 at a port below 32768 (see
// testenv::BindLowLoopbackPort) with a small receive buffer, so that the
// client's window opens in small steps. Each accepted connection gets a
// connection of its own to the broker: broker to client passes freely,
// client to broker `step` bytes every `pause`. When either side ends, both
// are shut down. Tests use it from one thread; the counters may be read from
// any thread. The destructor ends every connection and joins its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "StandInServer_testutil.h"
#include "support/Net.h"
#include "support/TestEnv.h"

namespace mqtest {

// Closes the broker's connection whose client side is at `peerPort` (as the
// broker sees it), as an operator does with `rabbitmqctl close_connection`:
// the broker sends connection.close 320 CONNECTION_FORCED with `reason`.
// False when the broker lists no such connection or refuses the close.
inline bool CloseBrokerConnection(int peerPort, const std::string& reason) {
  testenv::RequireTestEnv();  // only the run's own broker
  std::istringstream list(testenv::RunCommand("rabbitmqctl -q list_connections pid peer_port"));
  for (std::string pid, port; list >> pid >> port;) {
    if (port == std::to_string(peerPort)) {
      return testenv::BrokerCtl("close_connection '" + pid + "' '" + reason + "'");
    }
  }
  return false;
}

class SlowRelay {
 public:
  SlowRelay(std::size_t step, std::chrono::milliseconds pause) : m_step(step), m_pause(pause) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receiveBuffer = 8 * 1024;  // before listen(): accepted sockets inherit it
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    m_port = m_server.Start(fd, fd < 0 ? 0 : testenv::BindLowLoopbackPort(fd), 4,
                            [this](int client) { Relay(client); });
  }

  ~SlowRelay() { m_server.Stop(); }

  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  // 0 when no port could be had.
  int Port() const { return m_port; }
  // Bytes passed on to the broker, on every connection so far.
  std::size_t Passed() const { return m_passed.load(); }
  // The local port of the latest connection to the broker (0 before one).
  int UpstreamPort() const { return m_upstreamPort.load(); }

 private:
  // Accepting thread: connects `client` to the broker, one thread for each
  // direction.
  void Relay(int client) {
    if (!m_server.Keep(client)) return;
    const int up = ConnectToBroker();
    if (up < 0) {
      shutdown(client, SHUT_RDWR);
      return;
    }
    if (!m_server.Keep(up)) return;
    m_server.Spawn([this, client, up] { Pass(up, client, false); });
    m_server.Spawn([this, client, up] { Pass(client, up, true); });
  }

  int ConnectToBroker() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(testenv::kBrokerPort));
    inet_pton(AF_INET, testenv::kBrokerHost, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    m_upstreamPort = ntohs(a.sin_port);
    return fd;
  }

  // Copies from `from` to `to` until either ends, paced when `slow`; then
  // shuts both down, so that the other direction ends too.
  void Pass(int from, int to, bool slow) {
    std::vector<char> buf(slow ? m_step : 65536);
    for (;;) {
      const ssize_t got = recv(from, buf.data(), buf.size(), 0);
      if (got <= 0) break;
      if (send(to, buf.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
      if (!slow) continue;
      m_passed += static_cast<std::size_t>(got);
      if (!m_server.Idle(m_pause)) break;
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
  }

  const std::size_t m_step;
  const std::chrono::milliseconds m_pause;
  int m_port = 0;  // fixed after construction
  std::atomic<std::size_t> m_passed{0};
  std::atomic<int> m_upstreamPort{0};
  StandInServer m_server;
};

}  // namespace mqtest
