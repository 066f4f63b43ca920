// SignalStorm: sends SIGUSR1 to one thread every 10 ms while alive, through
// a handler installed without SA_RESTART, so that each signal interrupts
// what that thread is waiting in. For tests of code that must not take an
// interrupted wait for an answer or an error. Installs the process's SIGUSR1
// handler (left installed). One storm at a time; owns its sending thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

namespace testenv {

class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target);
  ~SignalStorm();
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Signals that reached the handler since this storm began.
  static int Delivered();

 private:
  const pthread_t m_target;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testenv
