// semaphore: a counting semaphore for threads. Thread-safe.
//
// post(n) adds n and wakes one waiter when n is 1, every waiter otherwise;
// wait() blocks until the count is above zero and takes one. Its post takes
// a mutex, so it must not be used inside a signal handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class semaphore {
 public:
  // The count starts at 0 whatever the argument.
  explicit semaphore(unsigned int initial = 0);
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Any thread. Adds n (modulo 2^32) and wakes waiters while holding the mutex.
  void post(unsigned int n = 1);
  // Any thread. Blocks while the count is 0, then takes one.
  void wait();

 private:
  std::uint32_t m_count;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable_any m_condition;
};
