/*
 * Interposes pthread_create and pthread_join, forwarding each call to the next definition that
 * dlsym(RTLD_NEXT) finds and updating atomic counters that the testenv accessors read. Each new
 * thread starts in Counted, which lowers the running count when the real routine returns.
 */
#include "support/ThreadCount.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);

std::atomic<int> g_allowed{-1};  // creations left before one fails; -1: none fails
std::atomic<int> g_created{0};
std::atomic<int> g_running{0};
std::atomic<int> g_joins{0};

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* Counted(void* p) {
  const Start start = *static_cast<Start*>(p);
  // The new thread frees the Start once it has copied it; after a failed creation, the creator
  // frees it instead.
  delete static_cast<Start*>(p);
  void* result = start.routine(start.arg);
  --g_running;
  return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  int allowed = g_allowed.load();
  // The counter is decremented only while it is non-negative, retrying on races. For example,
  // after FailThreadCreationAfter(1) the first call sees 1, and the second sees 0 and fails,
  // leaving -1.
  while (allowed >= 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
  }
  if (allowed == 0) return EAGAIN;  // g_allowed is -1 again: this one fails, later ones pass
  auto* start = new Start{routine, arg};
  // The count is raised before the thread exists, so a routine that returns at once cannot lower
  // it first.
  ++g_running;
  const int err = real(thread, attr, &Counted, start);
  if (err != 0) {
    --g_running;
    delete start;
  } else {
    ++g_created;
  }
  return err;
}

extern "C" int pthread_join(pthread_t thread, void** result) {
  static const auto real = reinterpret_cast<JoinFn>(dlsym(RTLD_NEXT, "pthread_join"));
  ++g_joins;
  return real(thread, result);
}

namespace testenv {

int CreatedThreads() { return g_created.load(); }
int RunningThreads() { return g_running.load(); }
int JoinCalls() { return g_joins.load(); }
void FailThreadCreationAfter(int n) { g_allowed = n; }

}  // namespace testenv
