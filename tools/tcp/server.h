// SPDX-License-Identifier: MIT
// The rtl_tcp server: listens, accepts clients up to the limit, gives each
// a session on a thread of its own, and ends them all on SIGINT or
// SIGTERM. Runs on the main thread; reports on standard error.
#pragma once

#include <string>

#include "options.h"

namespace rxsim::tcp {

// Where the simulator is, unless `given`: the build tree's rxsim (not on
// Windows, whose build puts both programs in one folder), then the rxsim
// beside this executable (where both are installed), then "rxsim", searched
// in PATH.
std::string simulator_path(const std::string& given);

// Serves until SIGINT or SIGTERM, then ends every session; returns the exit
// status (EXIT_DONE; EXIT_USAGE when the address is bad or the port cannot
// be had; EXIT_FAILED when the simulator cannot be started at all).
int run_server(const ServerOptions& options);

}  // namespace rxsim::tcp
