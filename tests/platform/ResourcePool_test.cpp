// The resource-pool templates, on an object that records its own life.
#include "toolkit/ResourcePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records creation and deletion by id.
struct Journal {
  // Guards events, because items are created and deleted on several test threads at once; the
  // tests read events unlocked only after those threads have been joined.
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> next_id{0};  // objects may be created on several threads at once
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
};

struct Item {
  // Pre-incrementing next_id numbers items from 1 in creation order, so each test can name an item
  // by when it was made.
  Item(Journal* j) : journal(j), id(++j->next_id) { journal->add("new " + std::to_string(id)); }
  ~Item() { journal->add("delete " + std::to_string(id)); }
  Journal* journal;
  int id;
};

using Pool = toolkit::ResourcePool<Item>;
using Handle = toolkit::shared_ptr_imp<Item>;

TEST(ResourcePoolTest, FirstObtainCreatesAndReleaseMakesItIdle) {
  Journal journal;
  Pool pool(&journal);
  EXPECT_TRUE(journal.events.empty());  // building the pool creates nothing
  {
    Handle h = pool.obtain();
    EXPECT_EQ(h->id, 1);
    EXPECT_EQ(pool.idleSize(), 0u);
  }
  EXPECT_EQ(pool.idleSize(), 1u);
  {
    Handle h = pool.obtain();  // reused, nothing created
    EXPECT_EQ(h->id, 1);
    EXPECT_EQ(pool.idleSize(), 0u);
  }
  // Two obtains but a single creation: the second took the idle item 1 back.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"new 1"}));
}

// The halves of obtain(): obtainIdle() never creates, obtainNew() never
// takes an idle object.
TEST(ResourcePoolTest, ObtainIdleOnlyTakesAndObtainNewOnlyCreates) {
  Journal journal;
  Pool pool(&journal);
  EXPECT_FALSE(pool.obtainIdle());  // none idle: an empty handle, nothing created
  EXPECT_TRUE(journal.events.empty());
  // The returned handle is a temporary that dies at the end of this statement, so item 1 is made
  // and goes straight back to idle.
  pool.obtain();  // item 1 goes idle
  {
    Handle fresh = pool.obtainNew();
    EXPECT_EQ(fresh->id, 2);
    EXPECT_EQ(pool.idleSize(), 1u);  // item 1 left idle
    Handle idle = pool.obtainIdle();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->id, 1);
    EXPECT_FALSE(pool.obtainIdle());
  }
  EXPECT_EQ(pool.idleSize(), 2u);  // both came back
  EXPECT_EQ(journal.events, (std::vector<std::string>{"new 1", "new 2"}));
}

TEST(ResourcePoolTest, ReturnedObjectsGoOutAgainFirstInFirstOut) {
  Journal journal;
  Pool pool(&journal);
  Handle a = pool.obtain();
  Handle b = pool.obtain();
  ASSERT_EQ(a->id, 1);
  ASSERT_EQ(b->id, 2);
  a.reset();
  b.reset();
  // After the resets the idle order is 1, 2; this temporary takes 1 and returns it behind 2,
  // giving 2, 1, which the next two obtains show.
  EXPECT_EQ(pool.obtain()->id, 1);  // 1 goes back to the end
  Handle first = pool.obtain();
  Handle second = pool.obtain();
  EXPECT_EQ(first->id, 2);
  EXPECT_EQ(second->id, 1);
}

TEST(ResourcePoolTest, NinthIdleObjectIsDeleted) {
  Journal journal;
  Pool pool(&journal);
  std::vector<Handle> handles;
  // Nine live at once, so items 1 to 9 are all created; clearing returns them in order and only
  // eight fit idle, so 9 is deleted, giving nine "new" events plus "delete 9".
  for (int i = 0; i < 9; ++i) handles.push_back(pool.obtain());
  handles.clear();  // returned 1..9 in order
  EXPECT_EQ(pool.idleSize(), 8u);
  EXPECT_EQ(journal.events.back(), "delete 9");
  EXPECT_EQ(journal.events.size(), 10u);
}

TEST(ResourcePoolTest, QuitFlagDecidesAtReleaseAndIsSharedByCopies) {
  struct Case {
    const char* name;
    std::vector<bool> quits;  // quit() calls, alternately on copy 1 and copy 2
    bool deleted;
  };
  const Case cases[] = {
      {"no quit", {}, false},
      {"quit(true)", {true}, true},
      {"quit(true) then quit(false)", {true, false}, false},
      {"quit(true) on the other copy", {false, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    Pool pool(&journal);
    Handle one = pool.obtain();
    Handle two = one;
    // Even indexes call quit on one, odd on two, and the last call decides: {false, true} ends
    // with two.quit(true), so item 1 is deleted.
    for (std::size_t i = 0; i < c.quits.size(); ++i) (i % 2 == 0 ? one : two).quit(c.quits[i]);
    one.reset();
    // One copy still lives, so nothing went back yet: the only event is "new 1".
    EXPECT_EQ(journal.events.size(), 1u) << "released before the last copy went";
    EXPECT_EQ(pool.idleSize(), 0u);
    two.reset();
    EXPECT_EQ(pool.idleSize(), c.deleted ? 0u : 1u);
    EXPECT_EQ(journal.events.back(), c.deleted ? "delete 1" : "new 1");
  }
}

TEST(ResourcePoolTest, ReleaseAfterPoolIsGoneDeletesTheObject) {
  Journal journal;
  Handle lent;
  {
    Pool pool(&journal);
    // The handle outlives the pool; its release then deletes item 1 instead of making it idle.
    lent = pool.obtain();
  }
  EXPECT_EQ(journal.events, (std::vector<std::string>{"new 1"}));
  lent.reset();
  EXPECT_EQ(journal.events, (std::vector<std::string>{"new 1", "delete 1"}));
}

TEST(ResourcePoolTest, DestroyingPoolDeletesIdleObjectsInIdleOrder) {
  Journal journal;
  {
    Pool pool(&journal);
    Handle a = pool.obtain();
    Handle b = pool.obtain();
    Handle c = pool.obtain();
    b.reset();
    c.reset();
    // The idle order follows the order of return, and the pool's destructor deletes in that order.
    a.reset();  // idle order: 2, 3, 1
  }
  EXPECT_EQ(journal.events, (std::vector<std::string>{"new 1", "new 2", "new 3", "delete 2",
                                                      "delete 3", "delete 1"}));
}

TEST(ResourcePoolTest, FactoryExceptionLeavesPoolUsable) {
  Journal journal;
  bool fail = true;
  // While fail is set the factory throws before any Item exists, so no id is used up.
  toolkit::ResourcePool<Item> pool(std::function<Item*()>([&]() -> Item* {
    if (fail) throw std::bad_alloc();
    return new Item(&journal);
  }));
  EXPECT_THROW(pool.obtain(), std::bad_alloc);
  fail = false;
  // Id 1 shows the failed attempt created nothing and a later obtain still runs.
  EXPECT_EQ(pool.obtain()->id, 1);  // the mutex was released
  EXPECT_EQ(pool.idleSize(), 1u);
}

// A slow creation (a broker connection logging in) holds up neither other
// creations nor taking and returning idle objects.
TEST(ResourcePoolTest, SlowCreationsRunSideBySideAndLeaveIdleObjectsReachable) {
  Journal journal;
  std::mutex mutex;
  std::condition_variable changed;
  int creating = 0;     // guarded by mutex
  bool release = false;  // guarded by mutex
  bool slow = false;     // guarded by mutex
  // Each slow creation counts itself and waits for release; wait_for drops the test mutex, so the
  // other creators can enter too, and the 10 s bound keeps a failure from hanging the test.
  toolkit::ResourcePool<Item> pool(std::function<Item*()>([&]() -> Item* {
    std::unique_lock<std::mutex> lock(mutex);
    if (slow) {
      ++creating;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    return new Item(&journal);
  }));
  // slow is still false here, so this creation returns at once.
  Handle first = pool.obtain();  // made at once
  {
    std::lock_guard<std::mutex> lock(mutex);
    slow = true;
  }
  constexpr int kCreators = 4;
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) creators.emplace_back([&pool] { pool.obtain(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // All four creators must be inside the factory together, which cannot happen if the pool holds
    // its own lock while creating.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return creating == kCreators; }))
        << "creations ran one after another: " << creating << " at once";
  }
  // Meanwhile an object goes back and out again without waiting.
  first.reset();
  EXPECT_EQ(pool.idleSize(), 1u);
  // Taken and returned while four creations are still blocked; the temporary goes idle again at
  // once.
  EXPECT_EQ(pool.obtain()->id, 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& t : creators) t.join();
  // Item 1 plus one item from each creator, all returned: 5, within the idle limit of 8.
  EXPECT_EQ(pool.idleSize(), 1u + kCreators);
}

TEST(ResourcePoolTest, ConcurrentObtainAndReleaseKeepEveryObjectAccountedFor) {
  Journal journal;
  auto pool = std::make_unique<Pool>(&journal);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        Handle h = pool->obtain();
        // About one obtain in seven marks its object to be deleted at release rather than kept
        // idle.
        if ((i + t) % 7 == 0) h.quit(true);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool->idleSize(), 8u);
  // Destroying the pool deletes the idle objects, so every creation must be matched by a deletion.
  pool.reset();
  int created = 0;
  int deleted = 0;
  // Events starting with "new" count as creations, and every other event as a deletion.
  for (const auto& e : journal.events) (e.rfind("new", 0) == 0 ? created : deleted)++;
  EXPECT_EQ(created, deleted);
}

}  // namespace
