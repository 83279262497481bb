// SPDX-License-Identifier: MIT
// Synthesis speed of every kernel set this CPU runs, in millions of samples
// per second, for the scenes that bound its cost. Standard library only, so
// that it builds and runs wherever the simulator does (under wine too).
//
//   synth_timing [seconds per kernel set and scene, default 1]
//
// Before timing, each kernel set is checked against the plain kernel over a
// run of blocks with the AGC on: a set whose bytes or state differ is
// reported and makes the exit status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sim/kernels/kernels.h"
#include "sim/synth.h"

namespace {

using rxsim::KernelSet;
using rxsim::SettingsSnapshot;
using Clock = std::chrono::steady_clock;

struct Scene {
  const char* name;
  SettingsSnapshot snapshot;
};

Scene scene(const char* name, double rate_hz, double center_hz, const char* selector) {
  SettingsSnapshot s;
  s.rate_hz = rate_hz;
  s.center_hz = center_hz;
  s.scene = selector;
  return {name, s};
}

// Samples per second of one kernel set: the best of five runs of a fifth of
// `seconds` each, in wall-clock time, so that other work on a shared
// machine counts as little as it can.
double samples_per_second(KernelSet kernels, const SettingsSnapshot& snapshot, double seconds) {
  rxsim::SynthState state;
  auto buffer = std::make_unique<rxsim::BlockBuffer>();
  rxsim::synthesize_block_with(kernels, snapshot, state, *buffer);  // warm up
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    long blocks = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds / 5);
    auto now = start;
    do {
      rxsim::synthesize_block_with(kernels, snapshot, state, *buffer);
      ++blocks;
      now = Clock::now();
    } while (now < until);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double rate = static_cast<double>(blocks) * rxsim::BLOCK_SAMPLES / elapsed;
    best = rate > best ? rate : best;
  }
  return best;
}

// Whether `kernels` gives the plain kernel's bytes and state for `blocks`
// blocks of `snapshot`.
bool agrees_with_plain(KernelSet kernels, const SettingsSnapshot& snapshot, int blocks) {
  rxsim::SynthState plain_state, state;
  auto plain_buffer = std::make_unique<rxsim::BlockBuffer>();
  auto buffer = std::make_unique<rxsim::BlockBuffer>();
  for (int k = 0; k < blocks; ++k) {
    rxsim::synthesize_block_with(KernelSet::Plain, snapshot, plain_state, *plain_buffer);
    rxsim::synthesize_block_with(kernels, snapshot, state, *buffer);
    if (*buffer != *plain_buffer) return false;
    if (std::memcmp(&state.agc_gain_db, &plain_state.agc_gain_db, sizeof(double)) != 0 ||
        std::memcmp(&state.tone_phase, &plain_state.tone_phase, sizeof(double)) != 0 ||
        std::memcmp(state.carrier_phase.data(), plain_state.carrier_phase.data(),
                    sizeof(double) * rxsim::CARRIER_COUNT) != 0 ||
        state.noise.state != plain_state.noise.state) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const Scene scenes[] = {
      scene("defaults", 2400000.0, 100000000.0, "all"),  // one FM carrier in band
      scene("noise_only", 2400000.0, 100000000.0, "noise only"),
      scene("six_in_band", 2.2e9, 600e6, "all"),
  };
  int status = 0;

  std::printf("kernel sets: best %s; supported:", rxsim::kernel_set_name(rxsim::best_kernel_set()));
  for (KernelSet kernels : rxsim::ALL_KERNEL_SETS) {
    if (rxsim::kernel_set_supported(kernels)) std::printf(" %s", rxsim::kernel_set_name(kernels));
  }
  std::printf("\n");

  for (KernelSet kernels : rxsim::ALL_KERNEL_SETS) {
    if (kernels == KernelSet::Plain || !rxsim::kernel_set_supported(kernels)) continue;
    SettingsSnapshot agc = scenes[0].snapshot;
    agc.agc_on = true;
    SettingsSnapshot six = scenes[2].snapshot;
    six.agc_on = true;
    const bool same = agrees_with_plain(kernels, agc, 300) && agrees_with_plain(kernels, six, 50);
    std::printf("%s: same bytes and state as plain over 350 AGC blocks: %s\n",
                rxsim::kernel_set_name(kernels), same ? "yes" : "NO");
    if (!same) status = 1;
  }

  std::printf("%-12s", "MS/s");
  for (KernelSet kernels : rxsim::ALL_KERNEL_SETS) {
    if (rxsim::kernel_set_supported(kernels)) std::printf(" %9s", rxsim::kernel_set_name(kernels));
  }
  std::printf("\n");
  for (const Scene& s : scenes) {
    std::printf("%-12s", s.name);
    for (KernelSet kernels : rxsim::ALL_KERNEL_SETS) {
      if (!rxsim::kernel_set_supported(kernels)) continue;
      std::printf(" %9.1f", samples_per_second(kernels, s.snapshot, seconds) / 1e6);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return status;
}
