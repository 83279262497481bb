// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM as a request to stop: the capture then ends through its
// normal path, with the simulator's input closed and the child reaped, no
// partial data file left, and exit status 3. A second such signal ends the
// program at once, the way an impatient user expects.
//
// The handler only records the signal; the loops that wait look at it at
// least every INTERRUPT_POLL.
#pragma once

#include <chrono>
#include <string>

namespace rxsim::capture {

inline constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(100);

// Installs the handlers. Called once, by main(), before anything is started.
void catch_interrupts();

// The signal that asked to stop, or 0. Any thread.
int interrupt_signal();

// "interrupted by SIGINT" (or SIGTERM, or the signal number).
std::string interrupt_text(int signal);

}  // namespace rxsim::capture
