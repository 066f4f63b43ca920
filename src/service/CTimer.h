// CTimer: the status poller. Owns the poll thread, which reloads the device
// list and runs one device poll cycle at once and then one period after each
// cycle has ended, until StopTimer().
//
// Thread rules: construct, SetCycleBody and StartTimer on one thread (the
// main thread); StopTimer from any thread but the poll thread; SetTimer from
// any thread. The destructor does not touch the poll thread: call StopTimer()
// first.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/Settings.h"

class CTimer {
 public:
  CTimer();
  CTimer(long second, long microsecond);
  virtual ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Any thread. Sets the period; the next sleep uses it.
  void SetTimer(long second, long microsecond);
  // Reads the broker settings, prints them (password masked) and starts the
  // poll thread. Call once.
  void StartTimer();
  // Asks the poll thread to stop, wakes it from its sleep and joins it; a
  // cycle under way is finished first. Returns at once when no poll thread
  // runs. Never call it on the poll thread.
  void StopTimer();

  // The poll loop; runs on the poll thread.
  void thread_proc();
  static void* OnTimer_stub(void* timer);
  // One device poll cycle. Poll thread only.
  void OnLineStat();

  // Before StartTimer(): replaces what the poll thread runs in each cycle
  // (the device-list reload and OnLineStat) with `body`. For tests.
  void SetCycleBody(std::function<void()> body);

 private:
  void RunCycle();

  // Fixed after StartTimer (written before the poll thread exists).
  pthread_t m_thread;
  long m_second;       // guarded by m_mutex
  long m_microsecond;  // guarded by m_mutex
  std::map<std::string, int> m_map;
  // Broker settings, in the order host, port, user, password, queue,
  // routing key, exchange; the poll cycle reads them and nothing else.
  BrokerSettings m_mq;
  std::function<void()> m_cycleBody;

  // Orderly stop.
  std::mutex m_mutex;
  std::condition_variable m_wake;  // ends the sleep early
  bool m_stopRequested;            // guarded by m_mutex
  bool m_running;                  // owner's thread only
};
