#include "toolkit/ThreadPool.h"

#include <sched.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "toolkit/Logger.h"
#include "toolkit/ThreadStart.h"

namespace toolkit {

namespace {
// The pool whose worker the current thread is, if any.
thread_local const ThreadPool* t_current_pool = nullptr;
}  // namespace

ThreadPool::ThreadPool(int num, Priority priority, bool auto_run)
    : m_thread_num(num > 0 ? static_cast<std::size_t>(num) : 1), m_priority(priority) {
  if (!auto_run) return;
  try {
    start();
  } catch (...) {
    // No destructor runs for a constructor that throws: the workers already
    // started use this object, so they end and are joined before it goes.
    shutdown();
    wait();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  shutdown();
  wait();
}

Task::Ptr ThreadPool::async(std::function<void()> task, bool may_sync) {
  auto item = std::make_shared<Task>(std::move(task));
  if (may_sync && isSelfThread()) {
    runTask(item);
    return item;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(item);
  }
  m_cond.notify_one();
  return item;
}

void ThreadPool::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_exit) return;
  while (m_threads.size() < m_thread_num) {
    pthread_t tid;
    const int err = CreateThreadBlockingSigint(&tid, &ThreadPool::ThreadMain, this);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    m_threads.push_back(tid);
  }
}

void ThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exit = true;
  }
  m_cond.notify_all();
  m_exit_cond.notify_all();
}

void ThreadPool::wait() {
  std::vector<pthread_t> threads;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Its own condition: a wake-up meant for an idle worker (async notifies
    // one) must never land here.
    m_exit_cond.wait(lock, [this] { return m_exit; });
    threads.swap(m_threads);
  }
  for (pthread_t tid : threads) {
    if (pthread_equal(tid, pthread_self())) {
      pthread_detach(tid);
    } else {
      pthread_join(tid, nullptr);
    }
  }
}

std::size_t ThreadPool::size() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_threads.size();
}

std::size_t ThreadPool::queued() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

bool ThreadPool::isSelfThread() const { return t_current_pool == this; }

bool ThreadPool::setPriority(Priority priority) {
  const int lo = sched_get_priority_min(SCHED_OTHER);
  const int hi = sched_get_priority_max(SCHED_OTHER);
  if (lo == -1 || hi == -1) return false;
  const int level = priority < PRIORITY_LOWEST ? 0 : (priority > PRIORITY_HIGHEST ? 4 : priority);
  sched_param param{};
  param.sched_priority = lo + (hi - lo) * level / 4;
  return pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0;
}

void* ThreadPool::ThreadMain(void* arg) {
  static_cast<ThreadPool*>(arg)->run();
  return nullptr;
}

void ThreadPool::run() {
  t_current_pool = this;
  pthread_setname_np(pthread_self(), "toolkit-worker");
  setPriority(m_priority);
  for (;;) {
    Task::Ptr task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cond.wait(lock, [this] { return m_exit || !m_queue.empty(); });
      if (m_queue.empty()) break;  // exit requested and nothing left
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    runTask(task);
  }
  t_current_pool = nullptr;
}

void ThreadPool::runTask(const Task::Ptr& task) {
  if (task->cancelled()) return;
  try {
    task->m_fn();
  } catch (const std::exception& ex) {
    ErrorL << "ThreadPool caught an exception: " << ex.what();
  } catch (...) {
    ErrorL << "ThreadPool caught an unknown exception";
  }
  // The closure, with what it captured, goes now, on this thread.
  try {
    task->m_fn = nullptr;
  } catch (...) {
  }
}

}  // namespace toolkit
