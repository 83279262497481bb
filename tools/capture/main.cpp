// SPDX-License-Identifier: MIT
// rxsim-capture: drives the simulated receiver as a host, checks every
// frame, records SigMF, draws the spectrum and waterfall, and summarises.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "capture.h"
#include "interrupt.h"
#include "rxsim_version.h"

int main(int argc, char** argv) {
  using namespace rxsim::capture;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (parsed.help) {
    std::fputs(usage_text().c_str(), stdout);
    return EXIT_DONE;
  }
  if (parsed.version) {
    std::printf("rxsim-capture %s\n", RXSIM_VERSION);
    return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "rxsim-capture: %s\n(try --help)\n", parsed.error.c_str());
    return EXIT_USAGE;
  }
  for (const std::string& warning : parsed.warnings) {
    std::fprintf(stderr, "rxsim-capture: warning: %s\n", warning.c_str());
  }
  catch_interrupts();
  const CaptureOutcome outcome = run_capture(*parsed.options, isatty(STDERR_FILENO) == 1);
  if (outcome.status != EXIT_DONE) {
    std::fprintf(stderr, "rxsim-capture: %s\n", outcome.error.c_str());
    return outcome.status;
  }
  const std::string text =
      parsed.options->json ? summary_json(outcome.summary).dump(2) + "\n" : summary_text(outcome.summary);
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}
