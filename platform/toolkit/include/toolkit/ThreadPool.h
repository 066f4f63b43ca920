// toolkit::ThreadPool: a fixed set of worker threads over one unbounded
// first-in-first-out task queue.
//
// Thread-safe: async(), start(), shutdown() and wait() may be called from any
// thread. Workers start with SIGINT blocked (the daemon handles SIGINT on its
// main thread only) and sleep on a condition variable while the queue is
// empty; nothing wakes them periodically.
//
// A standard exception (or any other) that leaves a task is caught by the
// worker, logged at level E to Logger::Instance(), and the worker goes on
// with its next task.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace toolkit {

// A queued task and its cancel handle. cancel() before the task starts keeps
// it from running; after that it has no effect. Any thread.
class Task {
 public:
  using Ptr = std::shared_ptr<Task>;
  explicit Task(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void cancel() { m_cancelled = true; }
  bool cancelled() const { return m_cancelled; }

 private:
  friend class ThreadPool;
  std::function<void()> m_fn;
  std::atomic<bool> m_cancelled{false};
};

class ThreadPool {
 public:
  // Levels 0 (lowest) to 4 (highest); each worker maps its level onto the
  // priority range of SCHED_OTHER (which is 0..0 on Linux).
  enum Priority {
    PRIORITY_LOWEST = 0,
    PRIORITY_LOW,
    PRIORITY_NORMAL,
    PRIORITY_HIGH,
    PRIORITY_HIGHEST
  };

  // With auto_run the threads start here; otherwise start() starts them.
  // When a thread cannot be created here, the workers already started are
  // stopped and joined, and std::system_error is thrown.
  explicit ThreadPool(int num = 1, Priority priority = PRIORITY_HIGHEST, bool auto_run = true);
  // shutdown(), then wait(): every queued task still runs first.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. With may_sync true and a caller that is one of this
  // pool's workers, the task runs at once inside the call (exceptions caught
  // and logged as on a worker). Returns the task's cancel handle; a task
  // queued after the workers have ended never runs.
  Task::Ptr async(std::function<void()> task, bool may_sync = true);

  // Starts as many threads as are missing to reach the thread count. Does
  // nothing after shutdown(). Throws std::system_error when a thread cannot
  // be created.
  void start();
  // Asks the workers to end once the queue is empty; returns at once.
  void shutdown();
  // Joins the workers (after shutdown(); before it, blocks until it comes).
  // Called on a worker, that worker is detached instead of joined.
  void wait();

  // Number of threads started and not yet joined.
  std::size_t size();
  // Tasks waiting in the queue.
  std::size_t queued();
  // True on a worker thread of this pool.
  bool isSelfThread() const;

  // Sets the calling thread's scheduling priority to `priority`'s level.
  static bool setPriority(Priority priority);

 private:
  static void* ThreadMain(void* arg);
  void run();
  static void runTask(const Task::Ptr& task);

  // fixed after construction
  const std::size_t m_thread_num;
  const Priority m_priority;

  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_cond;       // workers: a task or the exit
  std::condition_variable m_exit_cond;  // wait(): the exit only
  std::deque<Task::Ptr> m_queue;
  std::vector<pthread_t> m_threads;
  bool m_exit = false;
};

}  // namespace toolkit
