// The worker pool when a thread cannot be created. This executable links the
// thread-count helper, whose pthread_create takes the place of the C
// library's for every caller in it and fails the one creation that the test
// picks.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "support/ThreadCount.h"
#include "toolkit/ThreadPool.h"

namespace {

// The third of four workers cannot be created: the constructor throws, and
// the two that started have ended (joined) by then, not left waiting on the
// pool that is gone.
TEST(ThreadPoolStartFailureTest, StartedWorkersAreJoinedBeforeTheConstructorThrows) {
  testenv::FailThreadCreationAfter(2);
  try {
    toolkit::ThreadPool pool(4, toolkit::ThreadPool::PRIORITY_HIGHEST, true);
    ADD_FAILURE() << "the constructor did not throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
  EXPECT_EQ(testenv::RunningThreads(), 0);
  testenv::FailThreadCreationAfter(-1);

  // The same on start(): the pool keeps the workers that started and still
  // runs tasks; its destructor joins them.
  toolkit::ThreadPool pool(3, toolkit::ThreadPool::PRIORITY_HIGHEST, false);
  testenv::FailThreadCreationAfter(1);
  EXPECT_THROW(pool.start(), std::system_error);
  EXPECT_EQ(pool.size(), 1u);
  std::atomic<bool> ran{false};
  pool.async([&] { ran = true; });
  pool.shutdown();
  pool.wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(testenv::RunningThreads(), 0);
}

}  // namespace
