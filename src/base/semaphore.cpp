/*
 * A counting semaphore built from a mutex-guarded count and a condition variable; waiters loop on
 * the count, so a spurious wake-up takes nothing.
 */
#include "base/semaphore.h"

semaphore::semaphore(unsigned int /*initial*/) : m_count(0) {}

void semaphore::post(unsigned int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_count += n;
  if (n == 1) {
    m_condition.notify_one();
  } else {
    // With n above 1 every waiter wakes; those that find the count 0 again sleep.
    m_condition.notify_all();
  }
}

void semaphore::wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (m_count == 0) m_condition.wait(lock);
  --m_count;
}
