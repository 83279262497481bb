// SPDX-License-Identifier: MIT
// The scene's ground truth for a recording: which built-in carriers are in
// band, where they sit in the capture, and when the gated and keyed ones are
// on, sample by sample.
//
// Everything is derived from the settings with the synthesis' own per-block
// setup and its stream-time arithmetic, so it holds exactly for the blocks a
// stream with those settings sends from its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/synth.h"

namespace rxsim::capture {

struct OnInterval {
  std::uint64_t sample_start = 0;
  std::uint64_t sample_count = 0;
};

struct CarrierTruth {
  std::size_t row = 0;  // index into CARRIER_TABLE
  CarrierKind kind = CarrierKind::Steady;
  std::string label;                     // e.g. "keyed 433.92 MHz"
  double offset_hz = 0.0;                // from the centre, crystal term included
  double deviation_hz = 0.0;             // peak swing either side of the offset
  double lower_hz = 0.0;                 // absolute: centre + offset - deviation
  double upper_hz = 0.0;                 // absolute: centre + offset + deviation
  bool always_on = true;                 // false for gated and keyed carriers
  std::vector<OnInterval> on_intervals;  // gated and keyed only, in order
};

// The in-band carriers of a recording of `blocks` blocks that starts with a
// stream's first block. None in the "noise only" scene.
std::vector<CarrierTruth> scene_truth(const SettingsSnapshot& settings, std::uint64_t blocks);

// "wide FM 100 MHz", "keyed 433.92 MHz", ...
std::string carrier_label(std::size_t row);

// The label of the carrier whose swing, widened by `tolerance_hz` either
// side, holds `offset_hz`; the nearest one when several do; empty when none.
std::string carrier_at(double offset_hz, const std::vector<CarrierTruth>& truth, double tolerance_hz);

}  // namespace rxsim::capture
