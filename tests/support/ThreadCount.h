// Thread accounting for tests, by taking the place of pthread_create and
// pthread_join: an executable that links tests/support/ThreadCount.cpp
// (target thread_count) gets both, which every caller in the executable then
// uses (std::thread included). They pass each call on to the C library; the
// counts are the threads started, those whose start routine has not returned
// yet, and the join calls. One creation can be made to fail. Thread-safe.
#pragma once

namespace testenv {

// Threads created so far.
int CreatedThreads();
// Threads created whose start routine has not returned.
int RunningThreads();
// Calls of pthread_join so far, whether they succeeded or not.
int JoinCalls();
// After `n` more creations succeed, the next one fails with EAGAIN (once);
// -1 (the start) fails none.
void FailThreadCreationAfter(int n);

}  // namespace testenv
