/*
 * Interrupts one thread with SIGUSR1 from a sender thread, and counts deliveries in one
 * process-wide counter that each construction resets.
 */
#include "support/SignalStorm.h"

#include <signal.h>

#include <chrono>
#include <cstring>

namespace testenv {

namespace {

volatile sig_atomic_t g_delivered = 0;

// Only the volatile sig_atomic_t is touched, which is the kind of object a handler may write.
void CountSignal(int) { g_delivered = g_delivered + 1; }

}  // namespace

SignalStorm::SignalStorm(pthread_t target) : m_target(target) {
  g_delivered = 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  m_thread = std::thread([this] {
    while (!m_stop) {
      pthread_kill(m_target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

SignalStorm::~SignalStorm() {
  // Setting the flag before join lets the sender's loop end within about one 10 ms sleep.
  m_stop = true;
  m_thread.join();
}

int SignalStorm::Delivered() { return g_delivered; }

}  // namespace testenv
