// rxsim: a simulated radio receiver driven over its standard streams.
#include "platform/platform.h"
#include "receiver.h"

int main() {
  rxsim::platform::init_stdio();
  const rxsim::ReceiverShared shared = rxsim::make_receiver_shared();
  rxsim::run_command_loop(shared);
  // Stream threads are never joined; end the process without tearing down
  // objects they may still be using.
  rxsim::platform::exit_process(0);
}
