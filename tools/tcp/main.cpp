// SPDX-License-Identifier: MIT
// rxsim-tcp: the simulated receiver as an rtl_tcp server.
#include <cstdio>
#include <string_view>
#include <vector>

#include "options.h"
#include "rxsim_version.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace rxsim::tcp;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (parsed.help) {
    std::fputs(usage_text().c_str(), stdout);
    return EXIT_DONE;
  }
  if (parsed.version) {
    std::printf("rxsim-tcp %s\n", RXSIM_VERSION);
    return EXIT_DONE;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "rxsim-tcp: %s\n(try --help)\n", parsed.error.c_str());
    return EXIT_USAGE;
  }
  return run_server(*parsed.options);
}
