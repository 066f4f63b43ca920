// Thread accounting for tests, by taking the place of pthread_create: an
// executable that links tests/support/ThreadCount.cpp (target thread_count)
// gets its pthread_create, which every caller in the executable then uses.
// It passes each call on to the C library, counts the threads it started and
// those whose start routine has not returned yet, and can make one creation
// fail. Thread-safe.
#pragma once

namespace testenv {

// Threads created so far.
int CreatedThreads();
// Threads created whose start routine has not returned.
int RunningThreads();
// After `n` more creations succeed, the next one fails with EAGAIN (once);
// -1 (the start) fails none.
void FailThreadCreationAfter(int n);

}  // namespace testenv
