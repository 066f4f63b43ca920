// The worker pool when a thread cannot be created. This executable defines
// its own pthread_create, which takes the place of the C library's for every
// caller in it: it passes each call on, except one that the test makes fail,
// and counts the threads that it started and that still run.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "toolkit/ThreadPool.h"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> g_allowed{-1};  // creations left before one fails; -1: none fails
std::atomic<int> g_running{0};   // counted threads that have not returned

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* Counted(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  void* result = start.routine(start.arg);
  --g_running;
  return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const int allowed = g_allowed.load();
  if (allowed < 0) return real(thread, attr, routine, arg);
  if (allowed == 0) {
    g_allowed = -1;
    return EAGAIN;
  }
  g_allowed = allowed - 1;
  auto* start = new Start{routine, arg};
  ++g_running;
  const int err = real(thread, attr, &Counted, start);
  if (err != 0) {
    --g_running;
    delete start;
  }
  return err;
}

namespace {

// The third of four workers cannot be created: the constructor throws, and
// the two that started have ended (joined) by then, not left waiting on the
// pool that is gone.
TEST(ThreadPoolStartFailureTest, StartedWorkersAreJoinedBeforeTheConstructorThrows) {
  g_allowed = 2;
  try {
    toolkit::ThreadPool pool(4, toolkit::ThreadPool::PRIORITY_HIGHEST, true);
    ADD_FAILURE() << "the constructor did not throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
  EXPECT_EQ(g_running.load(), 0);
  g_allowed = -1;

  // The same on start(): the pool keeps the workers that started and still
  // runs tasks; its destructor joins them.
  toolkit::ThreadPool pool(3, toolkit::ThreadPool::PRIORITY_HIGHEST, false);
  g_allowed = 1;
  EXPECT_THROW(pool.start(), std::system_error);
  EXPECT_EQ(pool.size(), 1u);
  std::atomic<bool> ran{false};
  pool.async([&] { ran = true; });
  pool.shutdown();
  pool.wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(g_running.load(), 0);
}

}  // namespace
