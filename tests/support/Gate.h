// Gate: holds every thread that calls wait() until release() opens it for
// good. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace testenv {

class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;  // guarded by m_mutex
};

}  // namespace testenv
