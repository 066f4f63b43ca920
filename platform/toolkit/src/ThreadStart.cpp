#include "toolkit/ThreadStart.h"

#include <signal.h>

namespace toolkit {

int CreateThreadBlockingSigint(pthread_t* thread, void* (*entry)(void*), void* arg) {
  // A new thread inherits its creator's mask: block here, create, restore.
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  const int rc = pthread_create(thread, nullptr, entry, arg);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}

}  // namespace toolkit
