// toolkit::ResourcePool<C>: lends objects of type C out of an idle list and
// takes them back when the last copy of their handle goes.
//
//  - ResourcePool<C> holds the one strong reference to its body,
//    ResourcePool_l<C>; destroying the pool destroys the body (unless a
//    handle's release is using it at that moment; then that release does).
//  - ResourcePool_l<C> owns the idle objects (at most 8, first in, first
//    out) and a factory that creates a new object with `new` when none is
//    idle. One mutex guards the idle list. It is held while obtain() takes
//    an idle object, for the whole of recycle() (including deleting a
//    surplus object) and of the body's destruction (including deleting every
//    idle object), but not while the factory creates a new object: creating
//    one may be slow (a broker connection connects and logs in), and other
//    callers of obtain() create theirs side by side meanwhile, or take and
//    return idle objects.
//  - shared_ptr_imp<C> is the handle: a std::shared_ptr<C> whose deleter
//    holds a weak reference to the body and the quit flag shared by all
//    copies. When the last copy goes, the object goes back to the idle list,
//    or is deleted after quit(true) or when the body is gone.
//
// Thread-safe: obtain() and handle releases may happen on any thread. A lent
// object is used only by the holder of its handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "toolkit/List.h"

namespace toolkit {

template <typename C>
class ResourcePool_l;

template <typename C>
class shared_ptr_imp : public std::shared_ptr<C> {
 public:
  shared_ptr_imp() = default;

  // Lends `ptr` (not null); `quit` is the flag that the deleter reads.
  shared_ptr_imp(C* ptr, const std::weak_ptr<ResourcePool_l<C>>& weak_pool,
                 std::shared_ptr<std::atomic<bool>> quit)
      : std::shared_ptr<C>(ptr, Releaser{weak_pool, quit}), m_quit(std::move(quit)) {}

  // true: the object is deleted instead of going back when the last copy of
  // this handle goes. Shared by every copy; the release reads the latest
  // value. No-op on an empty handle. Any thread.
  void quit(bool flag = true) {
    if (m_quit) *m_quit = flag;
  }

 private:
  struct Releaser {
    std::weak_ptr<ResourcePool_l<C>> weak_pool;
    std::shared_ptr<std::atomic<bool>> quit;
    void operator()(C* ptr) const {
      // Keeps the body alive while recycle runs; dropping this reference may
      // be what destroys the body.
      auto strong_pool = weak_pool.lock();
      if (strong_pool && !*quit) {
        strong_pool->recycle(ptr);
      } else if (ptr != nullptr) {
        delete ptr;
      }
    }
  };

  std::shared_ptr<std::atomic<bool>> m_quit;
};

template <typename C>
class ResourcePool_l : public std::enable_shared_from_this<ResourcePool_l<C>> {
 public:
  using ValuePtr = shared_ptr_imp<C>;
  static constexpr int kDefaultIdleLimit = 8;

  // Always owned through a std::shared_ptr (handles keep a weak reference).
  explicit ResourcePool_l(std::function<C*()> alloc) : m_alloc(std::move(alloc)) {}

  // Deletes every idle object, front to back, under the mutex. Objects lent
  // out are deleted by their handles' release.
  ~ResourcePool_l() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objs.for_each([](C* ptr) { delete ptr; });
    m_objs.clear();
  }

  ResourcePool_l(const ResourcePool_l&) = delete;
  ResourcePool_l& operator=(const ResourcePool_l&) = delete;

  // The idle object at the front (taken under the mutex), or else a new one
  // from the factory (made without the mutex, so that slow creations run side
  // by side). An object being created belongs to this call alone until its
  // handle exists; it is in no list and counts against no limit, like any
  // object lent out. An exception from the factory leaves obtain() with the
  // idle list as it was. Any thread.
  ValuePtr obtain() {
    ValuePtr idle = obtainIdle();
    if (idle) return idle;
    return obtainNew();
  }

  // The two halves of obtain(), for a caller that must tell an object that
  // waited idle from a new one. obtainIdle(): the idle object at the front,
  // or an empty handle when none is idle; it never calls the factory.
  // obtainNew(): always a new object from the factory, the idle list left
  // alone. Any thread.
  ValuePtr obtainIdle() {
    // Allocated before anything is taken, so a failure here loses nothing.
    auto quit = std::make_shared<std::atomic<bool>>(false);
    C* ptr = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_objs.empty()) return ValuePtr();
      ptr = m_objs.front();
      m_objs.pop_front();
    }
    return Lend(ptr, std::move(quit));
  }
  ValuePtr obtainNew() {
    auto quit = std::make_shared<std::atomic<bool>>(false);
    return Lend(m_alloc(), std::move(quit));
  }

  // Takes back an object: appended at the back of the idle list, or deleted
  // (under the mutex) when the list already holds the idle limit. Called only
  // by a handle's release.
  void recycle(C* ptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (static_cast<int>(m_objs.size()) >= m_pool_size) {
      delete ptr;
      return;
    }
    m_objs.emplace_back(ptr);
  }

  // Number of idle objects.
  std::size_t idleSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_objs.size();
  }

 private:
  // If building the handle fails, the shared_ptr constructor hands `ptr` to
  // the deleter, which returns it through recycle() (no lock is held here),
  // so no object is lost.
  ValuePtr Lend(C* ptr, std::shared_ptr<std::atomic<bool>> quit) {
    return ValuePtr(ptr, this->weak_from_this(), std::move(quit));
  }

  // guarded by m_mutex
  List<C*> m_objs;
  // fixed after construction
  std::function<C*()> m_alloc;
  std::mutex m_mutex;
  const int m_pool_size = kDefaultIdleLimit;
};

template <typename C>
class ResourcePool {
 public:
  using ValuePtr = shared_ptr_imp<C>;

  // Builds the body with a factory that creates `new C(args...)` from its own
  // copies of `args`, taken now. Opens nothing.
  template <typename... Args,
            typename = std::enable_if_t<std::is_constructible_v<C, std::decay_t<Args>&...>>>
  explicit ResourcePool(Args&&... args) {
    m_pool = std::make_shared<ResourcePool_l<C>>(
        [args...]() -> C* { return new C(args...); });
  }

  // Builds the body with the given factory.
  explicit ResourcePool(std::function<C*()> alloc)
      : m_pool(std::make_shared<ResourcePool_l<C>>(std::move(alloc))) {}

  ResourcePool(const ResourcePool&) = delete;
  ResourcePool& operator=(const ResourcePool&) = delete;

  ValuePtr obtain() { return m_pool->obtain(); }
  ValuePtr obtainIdle() { return m_pool->obtainIdle(); }
  ValuePtr obtainNew() { return m_pool->obtainNew(); }
  std::size_t idleSize() { return m_pool->idleSize(); }

 private:
  std::shared_ptr<ResourcePool_l<C>> m_pool;
};

}  // namespace toolkit
