/*
 * Runs the status poll on its own thread. StartTimer reads the broker settings and starts
 * thread_proc, which runs one cycle (the test body if one was set, else the device-list reload and
 * OnLineStat) and then sleeps for the period while holding m_mutex. StopTimer sets m_stopRequested
 * under that mutex and notifies m_wake. A sleeping poll thread therefore wakes at once, and the
 * join returns once any cycle under way has finished. SetTimer changes the period under the same
 * mutex, and the next sleep uses it.
 */
#include "service/CTimer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "inventory/MyCommonData.h"
#include "service/OnLineStat.h"
#include "toolkit/ThreadStart.h"

namespace {

// Longest sleep, about 31 years, in each of the two period fields: a longer
// period would overflow the clock arithmetic of the timed wait and turn into
// a short one.
constexpr long kMaxSleepSeconds = 1000L * 1000 * 1000;

// Each field is capped on its own before the two are added. For example, second 5 and microsecond
// 250000 give a wait of 5250000 microseconds.
std::chrono::microseconds SleepFor(long second, long microsecond) {
  return std::chrono::seconds(std::min(second, kMaxSleepSeconds)) +
         std::chrono::microseconds(std::min(microsecond, kMaxSleepSeconds * 1000 * 1000));
}

}  // namespace

CTimer::CTimer() : CTimer(0, 0) {}

CTimer::CTimer(long second, long microsecond)
    : m_thread(),
      m_second(second),
      m_microsecond(microsecond),
      m_stopRequested(false),
      m_running(false) {}

CTimer::~CTimer() = default;

void CTimer::SetTimer(long second, long microsecond) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_second = second;
  m_microsecond = microsecond;
}

void CTimer::SetCycleBody(std::function<void()> body) { m_cycleBody = std::move(body); }

void CTimer::StartTimer() {
  m_mq = ReadBrokerSettings();
  std::printf(" MQ CONF %s--%d ---%s---%s---%s---%s---%s\n", m_mq.host.c_str(), m_mq.port,
              m_mq.user.c_str(), kMaskedPassword, m_mq.exchange.c_str(), m_mq.routekey.c_str(),
              m_mq.queue.c_str());
  std::fflush(stdout);
  // m_running is set only when the thread was created (return value 0). After a failed start,
  // StopTimer returns at once and does not join a handle that was never set.
  m_running = toolkit::CreateThreadBlockingSigint(&m_thread, &CTimer::OnTimer_stub, this) == 0;
}

void CTimer::StopTimer() {
  if (!m_running) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is written under the mutex, so the poll thread cannot test the predicate and then
    // begin waiting after the notify. That would lose the wake-up and make StopTimer wait out a
    // full period.
    m_stopRequested = true;
  }
  m_wake.notify_all();
  pthread_join(m_thread, nullptr);
  m_running = false;
}

void* CTimer::OnTimer_stub(void* timer) {
  static_cast<CTimer*>(timer)->thread_proc();
  return nullptr;
}

void CTimer::RunCycle() {
  // A set body replaces both the device-list reload and OnLineStat.
  if (m_cycleBody) {
    m_cycleBody();
    return;
  }
  CMyCommonData::GetInstance()->getDeviceInfoFromSql();
  OnLineStat();
}

void CTimer::thread_proc() {
  for (;;) {
    RunCycle();
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A stop requested during the cycle ends the loop here, without sleeping.
    if (m_stopRequested) return;
    const std::chrono::microseconds period = SleepFor(m_second, m_microsecond);
    // The predicate absorbs spurious wake-ups. The lock held here also covers the read of m_second
    // and m_microsecond above.
    m_wake.wait_for(lock, period, [this] { return m_stopRequested; });
    if (m_stopRequested) return;
  }
}

void CTimer::OnLineStat() {
  CMyCommonData* store = CMyCommonData::GetInstance();
  RunOnLineStat(CMyCommonData::m_qlistdevicedata, store->m_gateid, m_mq);
}
