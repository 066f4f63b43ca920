// XCommon::SingletonHolder: one construction under concurrent first calls,
// retry after a throwing constructor, and the state after Destroy.
#include "base/SingletonHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Counted {
  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
  Counted() {
    ++constructed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
  }
  ~Counted() { ++destroyed; }
};
std::atomic<int> Counted::constructed{0};
std::atomic<int> Counted::destroyed{0};

struct ThrowsOnce {
  static int attempts;
  ThrowsOnce() {
    if (++attempts == 1) throw std::runtime_error("first construction fails");
  }
};
int ThrowsOnce::attempts = 0;

TEST(SingletonHolderTest, ConcurrentFirstCallsConstructOnceAndShareThePointer) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = XCommon::SingletonHolder<Counted>::Instance(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::constructed.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);

  // Destroy frees the instance once; afterwards Instance creates nothing.
  XCommon::SingletonHolder<Counted>::Destroy();
  XCommon::SingletonHolder<Counted>::Destroy();
  EXPECT_EQ(Counted::destroyed.load(), 1);
  EXPECT_EQ(XCommon::SingletonHolder<Counted>::Instance(), nullptr);
  EXPECT_EQ(Counted::constructed.load(), 1);
}

TEST(SingletonHolderTest, ThrowingConstructorLetsALaterCallTryAgain) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own pthread_once does not reset the flag when the
  // function throws, so the retry would wait for ever under it.
  GTEST_SKIP() << "std::call_once cannot be retried after a throw under ThreadSanitizer";
#endif
  EXPECT_THROW(XCommon::SingletonHolder<ThrowsOnce>::Instance(), std::runtime_error);
  ThrowsOnce* p = XCommon::SingletonHolder<ThrowsOnce>::Instance();
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(ThrowsOnce::attempts, 2);
  EXPECT_EQ(XCommon::SingletonHolder<ThrowsOnce>::Instance(), p);
}

}  // namespace
