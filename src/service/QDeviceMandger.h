// QDeviceMandger: the process-wide device manager. Holds a queue of strings
// and owns an update thread whose body is empty.
//
// Thread-safe: every queue operation holds m_mutex. getInstance() is safe
// from any thread.
#pragma once

#include <pthread.h>

#include <mutex>
#include <queue>
#include <string>

class QDeviceMandger {
 public:
  // Returns the one device manager, constructed on the first call.
  static QDeviceMandger* getInstance();

  // Starts the update thread; returns at once.
  void init();
  // Creates the update thread (SIGINT blocked) and detaches it, so that the
  // thread, which ends at once, is freed when it ends. A creation failure is
  // not acted upon.
  void StartUpdataMq();
  static void* DisplayDateProc(void* manager);

  // Prints the string, then appends it under the mutex.
  void AddHasDecodeToDeque(std::string value);
  int GetHasDecodeDequeSize();
  // A copy of the front string; the front is removed only when the copy is
  // not empty. An empty queue gives "" and changes nothing.
  std::string GetHasDecodeFromDeque();

  QDeviceMandger(const QDeviceMandger&) = delete;
  QDeviceMandger& operator=(const QDeviceMandger&) = delete;

 private:
  QDeviceMandger();

  std::queue<std::string> m_HasQueue;  // guarded by m_mutex
  std::mutex m_mutex;
  pthread_t m_updateThread;  // set on creation; detached, never joined
};
