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
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return;
    const int receiveBuffer = 8 * 1024;  // before listen(): accepted sockets inherit it
    setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    m_port = testenv::BindLowLoopbackPort(m_listen);
    if (m_port != 0 && listen(m_listen, 4) != 0) m_port = 0;
    if (m_port != 0) m_acceptor = std::thread([this] { AcceptLoop(); });
  }

  ~SlowRelay() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }
    m_wake.notify_all();
    if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    for (auto& t : m_threads) t.join();  // no new one after the acceptor's end
    for (int fd : m_fds) close(fd);
    if (m_listen >= 0) close(m_listen);
  }

  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  // 0 when no port could be had.
  int Port() const { return m_port; }
  // Bytes passed on to the broker, on every connection so far.
  std::size_t Passed() const { return m_passed.load(); }
  // The local port of the latest connection to the broker (0 before one).
  int UpstreamPort() const { return m_upstreamPort.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int up = ConnectToBroker();
      std::lock_guard<std::mutex> lock(m_mutex);
      m_fds.push_back(client);
      if (up < 0 || m_stopping) {
        shutdown(client, SHUT_RDWR);
        if (up >= 0) close(up);
        if (m_stopping) return;
        continue;
      }
      m_fds.push_back(up);
      m_threads.emplace_back([this, client, up] { Pass(up, client, false); });
      m_threads.emplace_back([this, client, up] { Pass(client, up, true); });
    }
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
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_wake.wait_for(lock, m_pause, [this] { return m_stopping; })) break;
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
  }

  const std::size_t m_step;
  const std::chrono::milliseconds m_pause;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;             // guarded by m_mutex
  std::vector<int> m_fds;              // guarded by m_mutex; closed by the destructor
  std::vector<std::thread> m_threads;  // written by the acceptor; joined after it
  std::atomic<std::size_t> m_passed{0};
  std::atomic<int> m_upstreamPort{0};
};

}  // namespace mqtest
