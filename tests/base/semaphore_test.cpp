// semaphore: posts of 0, 1 and more against real waiting threads.
#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;

struct PostCase {
  unsigned int post;
  int waiters;
  int returned;   // waiters that get through
  int leftover;   // count left after they have, seen by further waits
};

// Keeps the case's listing (and so its ctest name) short and stable.
void PrintTo(const PostCase& c, std::ostream* os) {
  *os << "post " << c.post << " to " << c.waiters << " waiters";
}

class SemaphorePostTest : public ::testing::TestWithParam<PostCase> {};

TEST_P(SemaphorePostTest, WakesAsManyWaitersAsTheCountAllows) {
  const PostCase c = GetParam();
  semaphore sem(7);  // the initial count is ignored: starts at 0
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < c.waiters; ++i) {
    waiters.emplace_back([&] {
      sem.wait();
      ++returned;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0) << "a new semaphore must block";

  sem.post(c.post);
  EXPECT_TRUE(testenv::WaitUntil([&] { return returned.load() == c.returned; }, 1s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), c.returned) << "more waiters returned than were posted";

  // What is left over lets this thread through without blocking.
  for (int i = 0; i < c.leftover; ++i) sem.wait();

  // Release the waiters still blocked.
  sem.post(static_cast<unsigned int>(c.waiters - c.returned) + 1);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(returned.load(), c.waiters);
}

INSTANTIATE_TEST_SUITE_P(Posts, SemaphorePostTest,
                         ::testing::Values(PostCase{1, 2, 1, 0},   // one of two
                                           PostCase{2, 2, 2, 0},   // both
                                           PostCase{3, 2, 2, 1},   // both, one left
                                           PostCase{0, 2, 0, 0}),  // wakes, none passes
                         [](const auto& p) {
                           return "post" + std::to_string(p.param.post) + "_waiters" +
                                  std::to_string(p.param.waiters);
                         });

TEST(SemaphoreTest, WaitTakesOneFromAPositiveCountWithoutBlocking) {
  semaphore sem(0);
  sem.post(2);
  sem.wait();
  sem.wait();  // the second unit is still there
  std::atomic<bool> passed{false};
  std::thread t([&] {
    sem.wait();
    passed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed.load()) << "count must be 0 after two waits";
  sem.post(1);
  t.join();
  EXPECT_TRUE(passed.load());
}

}  // namespace
