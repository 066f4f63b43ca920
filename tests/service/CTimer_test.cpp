// CTimer: the poll loop's timing and its orderly stop, with a cycle body that
// needs no database or broker. The executable counts thread creations and
// joins (support/ThreadCount.h).
#include "service/CTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestEnv.h"
#include "support/ThreadCount.h"
#include "support/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the timer in a scratch directory without config.ini.
class CTimerTest : public ::testing::Test {
 protected:
  testenv::TempDir dir_;
  testenv::ScopedCwd cwd_{dir_.path()};

  void Start(CTimer& timer) {
    testing::internal::CaptureStdout();
    timer.StartTimer();
    settings_line_ = testing::internal::GetCapturedStdout();
  }

  std::string settings_line_;
};

TEST_F(CTimerTest, PrintsItsSettingsWithThePasswordMasked) {
  CTimer timer(300, 0);
  timer.SetCycleBody([] {});
  Start(timer);
  timer.StopTimer();
  EXPECT_EQ(settings_line_, " MQ CONF 001--5672 ---001---***---001---001---001\n");

  dir_.Write("config.ini", "[MQ]\nIP=h\nUSER=u\nPASS=secret-pw\nExchange=e\nRoutekey=r\nQueue=q\n");
  CTimer other(300, 0);
  other.SetCycleBody([] {});
  Start(other);
  other.StopTimer();
  EXPECT_EQ(settings_line_, " MQ CONF h--5672 ---u---***---e---r---q\n");
}

TEST_F(CTimerTest, ZeroPeriodRunsCyclesBackToBack) {
  std::atomic<int> cycles{0};
  CTimer timer(0, 0);
  timer.SetCycleBody([&] { ++cycles; });
  Start(timer);
  const bool ran = testenv::WaitUntil([&] { return cycles.load() >= 50; }, 5s, 1ms);
  timer.StopTimer();
  EXPECT_TRUE(ran) << cycles.load() << " cycles";
}

TEST_F(CTimerTest, FirstCycleAtOnceAndNextOnePeriodAfterTheCycleEnded) {
  std::mutex m;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  CTimer timer(0, 300000);  // 300 ms
  timer.SetCycleBody([&] {
    std::lock_guard<std::mutex> lock(m);
    starts.push_back(Clock::now());
    std::this_thread::sleep_for(200ms);  // a long cycle delays the next
    ends.push_back(Clock::now());
  });
  const auto t0 = Clock::now();
  Start(timer);
  std::this_thread::sleep_for(1200ms);
  timer.StopTimer();

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_LT(starts[0] - t0, 100ms) << "the first cycle begins at once";
  const auto gap = starts[1] - ends[0];
  EXPECT_GE(gap, 300ms);
  EXPECT_LT(gap, 450ms);
}

TEST_F(CTimerTest, StopDuringSleepReturnsAtOnceWithoutAnotherCycle) {
  std::atomic<int> cycles{0};
  CTimer timer(300, 0);
  timer.SetCycleBody([&] { ++cycles; });
  Start(timer);
  const bool ran = testenv::WaitUntil([&] { return cycles.load() >= 1; }, 5s, 1ms);
  std::this_thread::sleep_for(50ms);  // now sleeping for 300 s
  const auto t0 = Clock::now();
  timer.StopTimer();
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_TRUE(ran) << "no first cycle";
  EXPECT_EQ(cycles.load(), 1);
}

// Periods far beyond any real one still mean a long sleep, not an overflow
// into a short or negative wait that would run cycles back to back.
TEST_F(CTimerTest, HugePeriodSleepsUntilStopped) {
  for (const auto& period : {std::pair<long, long>{LONG_MAX, 0}, {LONG_MAX, LONG_MAX}, {0, LONG_MAX}}) {
    std::atomic<int> cycles{0};
    CTimer timer(period.first, period.second);
    timer.SetCycleBody([&] { ++cycles; });
    Start(timer);
    std::this_thread::sleep_for(200ms);
    const auto t0 = Clock::now();
    timer.StopTimer();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(cycles.load(), 1) << period.first << " s " << period.second << " us";
  }
}

TEST_F(CTimerTest, StopDuringACycleLetsItFinish) {
  std::atomic<bool> in_cycle{false};
  std::atomic<bool> finished{false};
  std::atomic<int> cycles{0};
  CTimer timer(0, 0);
  timer.SetCycleBody([&] {
    if (++cycles > 1) return;
    in_cycle = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  Start(timer);
  const bool began = testenv::WaitUntil([&] { return in_cycle.load(); }, 5s, 1ms);
  timer.StopTimer();
  ASSERT_TRUE(began) << "no first cycle";
  EXPECT_TRUE(finished.load()) << "StopTimer returned before the cycle ended";
  EXPECT_EQ(cycles.load(), 1) << "no cycle after the stop request";
}

// With no poll thread to wait for (never started, or already stopped),
// StopTimer returns at once, runs no cycle and joins nothing: a join of a
// thread never made, or joined already, is undefined.
TEST_F(CTimerTest, StopWithoutStartOrTwiceReturnsAtOnce) {
  std::atomic<int> cycles{0};
  CTimer never_started(0, 0);
  never_started.SetCycleBody([&] { ++cycles; });
  int joins = testenv::JoinCalls();
  auto t0 = Clock::now();
  never_started.StopTimer();
  EXPECT_LT(testenv::SecondsSince(t0), 1.0) << "stop without start";
  EXPECT_EQ(testenv::JoinCalls(), joins) << "stop without start joined a thread";
  EXPECT_EQ(cycles.load(), 0);

  CTimer timer(300, 0);
  timer.SetCycleBody([&] { ++cycles; });
  Start(timer);
  joins = testenv::JoinCalls();
  timer.StopTimer();
  EXPECT_EQ(testenv::JoinCalls(), joins + 1) << "the poll thread is joined once";
  EXPECT_EQ(cycles.load(), 1);
  t0 = Clock::now();
  timer.StopTimer();
  EXPECT_LT(testenv::SecondsSince(t0), 1.0) << "second stop";
  EXPECT_EQ(testenv::JoinCalls(), joins + 1) << "the second stop joined again";
  EXPECT_EQ(cycles.load(), 1);
}

TEST_F(CTimerTest, SetTimerAppliesFromTheNextSleep) {
  std::mutex m;
  std::vector<Clock::time_point> starts;
  CTimer timer(0, 400000);  // 400 ms
  timer.SetCycleBody([&] {
    std::lock_guard<std::mutex> lock(m);
    starts.push_back(Clock::now());
  });
  Start(timer);
  std::this_thread::sleep_for(100ms);  // first sleep under way
  timer.SetTimer(0, 50000);            // 50 ms from the next sleep on
  std::this_thread::sleep_for(700ms);
  timer.StopTimer();

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(starts.size(), 4u);
  EXPECT_GE(starts[1] - starts[0], 390ms) << "the sleep under way keeps its length";
  EXPECT_LT(starts[2] - starts[1], 300ms) << "the next sleep uses the new period";
}

}  // namespace
