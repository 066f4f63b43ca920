// EchoResponder: answers ICMP echo requests in place of the kernel, for a
// network namespace whose kernel has been told to ignore them (see
// EnterIsolatedNetns). It answers the first `answers` requests that reach
// the namespace, each after `delay`; with a `source`, the replies come from
// that address instead of the one asked. Needs the raw-socket privilege.
// A thread of its own reads and answers until destruction. Owns its sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace testenv {

class EchoResponder {
 public:
  EchoResponder(int answers, std::chrono::milliseconds delay, const char* source = nullptr);
  ~EchoResponder();
  EchoResponder(const EchoResponder&) = delete;
  EchoResponder& operator=(const EchoResponder&) = delete;
  // False when its sockets could not be opened (or bound to `source`).
  bool ok() const { return m_fd >= 0 && m_sendFd >= 0; }

 private:
  void Run();

  int m_fd;
  int m_sendFd;
  int m_answers;  // responder thread only
  const std::chrono::milliseconds m_delay;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testenv
