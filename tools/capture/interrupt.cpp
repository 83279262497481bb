// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace rxsim::capture {

namespace {

// Lock-free, so a signal handler may store to it.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void record_signal(int signal) { g_signal.store(signal); }

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  // Once only: the default action is back for a second signal.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interrupt_signal() { return g_signal.load(); }

std::string interrupt_text(int signal) {
  if (signal == SIGINT) return "interrupted by SIGINT";
  if (signal == SIGTERM) return "interrupted by SIGTERM";
  return "interrupted by signal " + std::to_string(signal);
}

}  // namespace rxsim::capture
