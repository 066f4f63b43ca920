// Thread start-up for the daemon's own threads.
//
// SIGINT is handled on the main thread only: every other thread starts with
// SIGINT blocked, so that the handler never interrupts a probe or a broker
// call on a worker thread.
#pragma once

#include <pthread.h>

// pthread_create with default attributes; the new thread starts with SIGINT
// blocked. The caller's own signal mask is unchanged afterwards. Returns
// pthread_create's result.
int CreateThreadBlockingSigint(pthread_t* thread, void* (*entry)(void*), void* arg);
