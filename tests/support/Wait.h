// Waiting in tests for something that another thread or process brings
// about: a condition polled until it holds or a deadline passes, so that a
// fault shows as a failed check instead of a test that never ends.
#pragma once

#include <chrono>
#include <thread>

namespace testenv {

// Checks `condition` every `every` until it holds or `timeout` has passed;
// returns whether it held at the end.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testenv
