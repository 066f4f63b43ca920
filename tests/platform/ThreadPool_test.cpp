// The worker pool of the toolkit layer.
#include "toolkit/ThreadPool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Gate.h"
#include "support/LogCapture.h"
#include "toolkit/Logger.h"

namespace {

using toolkit::ThreadPool;

// The single worker is held on the gate until all 50 tasks are queued, so the recorded order is
// the queue's order; shutdown() then wait() drains the queue before order is read.
TEST(ThreadPoolTest, QueuedTasksRunFirstInFirstOut) {
  ThreadPool pool(1, ThreadPool::PRIORITY_HIGHEST, true);
  testenv::Gate gate;
  pool.async([&] { gate.wait(); });
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) pool.async([&order, i] { order.push_back(i); });
  gate.release();
  pool.shutdown();
  pool.wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolTest, RunAtOnceFromWorkerRunsInline) {
  // One worker: while it runs the outer task, nothing queued can run.
  ThreadPool pool(1, ThreadPool::PRIORITY_LOWEST, true);
  std::promise<std::vector<std::string>> result;
  // The outer task reports through a promise because the assertions must run on the test thread,
  // and the single worker is busy with this task the whole time.
  pool.async([&] {
    std::vector<std::string> seen;
    const auto self = std::this_thread::get_id();
    std::thread::id inner_thread;
    // With the flag set and the caller a worker, the task runs inline before async returns, so
    // inner_thread is already set on the next line.
    pool.async([&] { inner_thread = std::this_thread::get_id(); seen.push_back("inline"); }, true);
    seen.push_back(inner_thread == self ? "same-thread" : "other-thread");
    // Without the flag the task is queued even from a worker.
    std::atomic<bool> ran{false};
    auto handle = pool.async([&ran] { ran = true; }, false);
    seen.push_back(ran ? "ran-early" : "queued");
    // The queued task captures ran, a local of this outer task; cancelling it keeps the worker
    // from running it after this frame is gone.
    handle->cancel();
    result.set_value(seen);
  });
  auto seen = result.get_future().get();
  EXPECT_EQ(seen, (std::vector<std::string>{"inline", "same-thread", "queued"}));
}

TEST(ThreadPoolTest, RunAtOnceFromOutsideIsQueued) {
  ThreadPool pool(1, ThreadPool::PRIORITY_NORMAL, true);
  testenv::Gate gate;
  pool.async([&] { gate.wait(); });
  std::atomic<bool> ran{false};
  pool.async([&] { ran = true; }, true);
  // The flag runs a task inline only from a worker; from the test thread this task is queued
  // behind the one held on the gate.
  EXPECT_FALSE(ran);  // the only worker is held, so it cannot have run
  gate.release();
  pool.shutdown();
  pool.wait();
  EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, ExceptionIsLoggedAtErrorAndWorkerGoesOn) {
  testenv::LogCapture capture;
  ThreadPool pool(1, ThreadPool::PRIORITY_HIGHEST, true);
  std::promise<void> next;
  // One task throws a std::exception and the next throws an int, so both kinds of exception are
  // covered; the third task running shows the one worker outlived both.
  pool.async([] { throw std::runtime_error("broken task"); });
  pool.async([] { throw 42; });
  pool.async([&] { next.set_value(); });
  ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, toolkit::LError);
  // Only the first record's text is checked, since an int carries no message.
  EXPECT_NE(records[0].message.find("broken task"), std::string::npos);
  EXPECT_EQ(records[1].level, toolkit::LError);
  EXPECT_EQ(pool.size(), 1u);
}

TEST(ThreadPoolTest, ShutdownRunsQueuedTasksBeforeThreadsEnd) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(4, ThreadPool::PRIORITY_HIGHEST, true);
    for (int i = 0; i < 200; ++i) {
      // 200 tasks of 200 µs over 4 workers take at least 10 ms, so many are still queued when the
      // destructor starts; the count of 200 shows the destructor drains the queue.
      pool.async([&done] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++done;
      });
    }
    // The destructor shuts down and joins.
  }
  EXPECT_EQ(done.load(), 200);
}

TEST(ThreadPoolTest, StartAddsOnlyMissingThreadsAndWithoutAutoRunNothingRuns) {
  ThreadPool started(4, ThreadPool::PRIORITY_HIGHEST, true);
  EXPECT_EQ(started.size(), 4u);
  // start() on a pool already at its count adds no threads.
  started.start();
  EXPECT_EQ(started.size(), 4u);

  ThreadPool idle(3, ThreadPool::PRIORITY_HIGHEST, false);
  std::atomic<bool> ran{false};
  idle.async([&] { ran = true; });
  // Gives a worker time to run the task; with autostart off there is none, so ran stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran);
  EXPECT_EQ(idle.size(), 0u);
  idle.start();
  EXPECT_EQ(idle.size(), 3u);
  idle.shutdown();
  idle.wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(idle.size(), 0u);
}

// A thread already inside wait() (before shutdown) must not take the wake-up
// meant for an idle worker: each queued task still runs at once.
TEST(ThreadPoolTest, WaitBeforeShutdownLeavesTaskWakeUpsToTheWorkers) {
  // The waiter blocks in wait() before any worker exists, so both sleep on the pool's wake-ups;
  // each of the three tasks must still reach the worker within 2 s.
  ThreadPool pool(1, ThreadPool::PRIORITY_HIGHEST, false);
  std::thread waiter([&] { pool.wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiter blocks first
  pool.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // then the idle worker
  for (int i = 0; i < 3; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    pool.async([ran] { ran->set_value(); }, false);
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "task " << i << " was not run";
  }
  pool.shutdown();
  // shutdown() is what lets the waiter's wait() return.
  waiter.join();
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPoolTest, CancelledTaskDoesNotRun) {
  ThreadPool pool(1, ThreadPool::PRIORITY_HIGHEST, true);
  testenv::Gate gate;
  pool.async([&] { gate.wait(); });
  std::atomic<bool> ran{false};
  // The task is cancelled while it is still queued behind the gated one, so it is dropped.
  pool.async([&] { ran = true; })->cancel();
  gate.release();
  pool.shutdown();
  pool.wait();
  EXPECT_FALSE(ran);
}

TEST(ThreadPoolTest, WorkersRunWithSigintBlockedAndCallerMaskIsKept) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  // SIGINT must start unblocked here, or the final check could not tell whether the pool left the
  // caller's mask as it was.
  ASSERT_FALSE(sigismember(&before, SIGINT));
  ThreadPool pool(2, ThreadPool::PRIORITY_HIGHEST, true);
  std::promise<bool> blocked;
  pool.async([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked.set_value(sigismember(&mask, SIGINT) == 1);
  });
  EXPECT_TRUE(blocked.get_future().get());
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_FALSE(sigismember(&after, SIGINT));
}

}  // namespace
