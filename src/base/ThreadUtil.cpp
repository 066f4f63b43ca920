/*
 * Starts a thread with SIGINT blocked: the new thread inherits the creator's mask, so SIGINT is
 * blocked here, the thread created, then the previous mask restored.
 */
#include "base/ThreadUtil.h"

#include <csignal>

int CreateThreadBlockingSigint(pthread_t* thread, void* (*entry)(void*), void* arg) {
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  const int rc = pthread_create(thread, nullptr, entry, arg);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}
