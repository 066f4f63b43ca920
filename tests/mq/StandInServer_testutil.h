// StandInServer: what the loopback stand-ins of these tests (brokers, a
// relay) share: the listening socket, the thread that accepts, the
// connections and the threads that serve them, and the stop.
//
// Thread rules: Start() and Stop() on the owner's thread; Keep() and Spawn()
// on the accepting thread (inside the onAccept of Start); Forget() and Idle()
// on any thread. An owner whose serving threads use its other members calls
// Stop() first in its destructor; the destructor stops as well. The stop is
// "set the flag under the lock, notify, join": every connection kept is
// shut down, the accepting thread and then the serving threads are joined,
// and every socket kept is closed.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mqtest {

class StandInServer {
 public:
  StandInServer() = default;
  ~StandInServer() { Stop(); }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Owner's thread, once. Takes `listenFd` (closed at the stop; -1 when no
  // socket could be had), bound to `port` (0 when binding failed), listens
  // with `backlog` and calls onAccept(fd) on the accepting thread for each
  // connection, until the stop. Returns `port`, or 0 when it cannot listen.
  int Start(int listenFd, int port, int backlog, std::function<void(int)> onAccept) {
    m_listen = listenFd;
    if (m_listen < 0 || port == 0 || listen(m_listen, backlog) != 0) return 0;
    m_acceptor = std::thread([this, onAccept = std::move(onAccept)] {
      for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        onAccept(fd);
      }
    });
    return port;
  }

  // Accepting thread: `fd` is shut down and closed at the stop. False once
  // the stop has begun; `fd` is then closed here.
  bool Keep(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
      close(fd);
      return false;
    }
    m_fds.push_back(fd);
    return true;
  }

  // Accepting thread: runs `serve` on a thread of its own, joined at the
  // stop.
  void Spawn(std::function<void()> serve) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.emplace_back(std::move(serve));
  }

  // Any thread: `fd` is kept no longer; closing it is the caller's.
  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
  }

  // Any thread: waits `d`, or until the stop; false once it has begun.
  bool Idle(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, d, [this] { return m_stopping; });
  }

  // Owner's thread: the stop (see above). A second call does nothing.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) return;
      m_stopping = true;
      for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }
    m_wake.notify_all();
    if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    // From here on no connection or thread is added.
    for (auto& t : m_threads) t.join();
    for (int fd : m_fds) close(fd);
    if (m_listen >= 0) close(m_listen);
  }

 private:
  int m_listen = -1;  // set by Start(), before the accepting thread
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;             // guarded by m_mutex
  std::vector<int> m_fds;              // guarded by m_mutex
  std::vector<std::thread> m_threads;  // guarded by m_mutex; joined by Stop()
};

}  // namespace mqtest
