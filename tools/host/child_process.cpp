// SPDX-License-Identifier: MIT
// The parts of the child process layer that every backend shares.
#include "child_process.h"

#include <cmath>
#include <cstdio>

namespace rxsim::host {

namespace {

// About three years: longer than any wait a host means, and far from the
// clock's limit however long the machine has been up.
constexpr double LONGEST_WAIT_S = 1e8;

// Signal numbers stay below this. A Windows exit code is 32 bits unsigned,
// and one with the top bit set (a crash's exception code) is far below
// minus this as an int: it is an exit status, not a signal.
constexpr int SIGNAL_LIMIT = 128;

}  // namespace

std::string status_text(std::optional<int> status) {
  if (!status) return "exit status unknown";
  if (*status <= -SIGNAL_LIMIT) {
    char text[32];
    std::snprintf(text, sizeof text, "exit status 0x%08X", static_cast<unsigned>(*status));
    return text;
  }
  if (*status < 0) return "ended by signal " + std::to_string(-*status);
  return "exit status " + std::to_string(*status);
}

Clock::time_point deadline_after(double seconds) {
  double wait_s = std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
  if (wait_s > LONGEST_WAIT_S) wait_s = LONGEST_WAIT_S;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
}

}  // namespace rxsim::host
