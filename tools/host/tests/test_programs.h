// SPDX-License-Identifier: MIT
// The programs that the host layer's tests start, and what they need from
// the system around a child: where the programs are, the environment the
// child inherits, ending a child from outside its host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rxsim::host {

// The simulator, and the small test child (tests/test_child.cpp).
std::string simulator_path();
std::string test_child_path();

// A new, empty folder `name`-ID in the temporary folder, ID being this
// process's, so that test programs running side by side keep apart.
// `name` is UTF-8.
std::filesystem::path scratch_folder(const std::string& name);

// Sets, or with nullptr removes, a variable of the environment that
// children started from now on inherit. Name and value in ASCII.
void set_environment(const char* name, const char* value);

// Ends process `pid` from outside, as a user or the system would, not
// through its ChildProcess. Returns the status its host should then tell.
std::optional<int> end_from_outside(std::int64_t pid);

}  // namespace rxsim::host
