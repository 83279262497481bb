// SPDX-License-Identifier: MIT
// rxsim: a simulated radio receiver driven over its standard streams.
#include "platform/platform.h"
#include "receiver.h"
#include "rxsim_version.h"

namespace {

// The program takes no arguments, since hosts start it by name alone; its
// version travels in the binary as this line, for strings(1) to find. `used`
// keeps it although nothing reads it.
[[gnu::used]] constexpr char VERSION_LINE[] = "rxsim " RXSIM_VERSION_LITERAL;

}  // namespace

int main() {
  rxsim::platform::init_stdio();
  const rxsim::ReceiverShared shared = rxsim::make_receiver_shared();
  rxsim::run_command_loop(shared);
  // Stream threads are never joined; end the process without tearing down
  // objects they may still be using.
  rxsim::platform::exit_process(0);
}
