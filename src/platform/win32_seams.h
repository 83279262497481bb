// SPDX-License-Identifier: MIT
// The system calls under the Win32 platform layer, reachable so that tests
// can replace them: a failing timer, a read error in the middle of a line or
// a console that hands out text in awkward pieces are hard to get from a
// real system on demand.
//
// Included only by the Win32 backend and its tests. Each entry starts as the
// system's own function and the program never changes it; a test swaps
// entries while no other thread uses the platform layer, and puts them back.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace rxsim::platform::win32 {

struct SystemCalls {
  decltype(&::GetConsoleMode) get_console_mode = ::GetConsoleMode;
  decltype(&::ReadConsoleW) read_console = ::ReadConsoleW;
  decltype(&::ReadFile) read_file = ::ReadFile;
  decltype(&::CreateWaitableTimerExW) create_waitable_timer = ::CreateWaitableTimerExW;
  decltype(&::SetWaitableTimer) set_waitable_timer = ::SetWaitableTimer;
  decltype(&::WaitForSingleObject) wait_for_single_object = ::WaitForSingleObject;
  decltype(&::Sleep) sleep = ::Sleep;
};

// The calls the layer makes from now on.
SystemCalls& system_calls();

// Forgets the console text and half surrogate pair that the console reader
// keeps between calls, as if the process had just started.
void reset_console_reader();

}  // namespace rxsim::platform::win32
