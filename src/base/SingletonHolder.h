// XCommon::SingletonHolder<T>: holds one heap instance of T, created by the
// first Instance() and destroyed at process exit.
//
// Instance() is safe from any thread: exactly one caller constructs T, the
// others wait and get the same pointer. If T's constructor throws, the
// exception leaves Instance() and a later call tries again. After Destroy()
// (registered with atexit) Instance() returns null and creates nothing.
#pragma once

#include <cstdlib>
#include <mutex>

namespace XCommon {

template <typename T>
class SingletonHolder {
 public:
  SingletonHolder() = delete;

  static T* Instance() {
    std::call_once(m_once, &SingletonHolder::Init);
    return m_value;
  }

  static void Init() {
    m_value = new T();
    std::atexit(&SingletonHolder::Destroy);
  }

  // At exit, on the thread that ends the process, without a lock. The
  // instance stays reachable while its destructor runs.
  static void Destroy() {
    if (m_value != nullptr) delete m_value;
    m_value = nullptr;
  }

 private:
  static std::once_flag m_once;
  static T* m_value;
};

template <typename T>
std::once_flag SingletonHolder<T>::m_once;
template <typename T>
T* SingletonHolder<T>::m_value = nullptr;

}  // namespace XCommon
