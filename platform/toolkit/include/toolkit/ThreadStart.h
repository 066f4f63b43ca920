// toolkit::CreateThreadBlockingSigint: the one way the daemon's threads are
// started (the thread pool's workers and the service's own threads).
//
// SIGINT is handled on the main thread only: every other thread starts with
// SIGINT blocked, so that the handler never interrupts a probe or a broker
// call on a worker thread. Safe from any thread.
#pragma once

#include <pthread.h>

namespace toolkit {

// pthread_create with default attributes; the new thread starts with SIGINT
// blocked. The caller's own signal mask is unchanged afterwards. Returns
// pthread_create's result (0, or the error number; *thread is then unset).
int CreateThreadBlockingSigint(pthread_t* thread, void* (*entry)(void*), void* arg);

}  // namespace toolkit
