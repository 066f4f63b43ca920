// toolkit::List<T>: a doubly linked list with a count, used as the idle list
// of ResourcePool_l. It owns its entries only: a List of pointers frees the
// pointers, not what they point to. Not thread-safe; its owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <utility>

namespace toolkit {

template <typename T>
class List {
 public:
  template <typename... Args>
  void emplace_back(Args&&... args) {
    m_items.emplace_back(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void emplace_front(Args&&... args) {
    m_items.emplace_front(std::forward<Args>(args)...);
  }
  // Front entry; the list must not be empty.
  T& front() { return m_items.front(); }
  void pop_front() { m_items.pop_front(); }
  bool empty() const { return m_items.empty(); }
  std::size_t size() const { return m_items.size(); }
  void clear() { m_items.clear(); }

  // Calls fn on every entry, front to back.
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (auto& item : m_items) fn(item);
  }

 private:
  std::list<T> m_items;
};

}  // namespace toolkit
