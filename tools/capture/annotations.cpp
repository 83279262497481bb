// SPDX-License-Identifier: MIT
#include "annotations.h"

#include <cmath>
#include <cstdio>

namespace rxsim::capture {

namespace {

const char* kind_words(CarrierKind kind) {
  switch (kind) {
    case CarrierKind::WideFm: return "wide FM";
    case CarrierKind::NarrowFmGated: return "gated narrow FM";
    case CarrierKind::Keyed: return "keyed";
    case CarrierKind::Steady: return "steady";
  }
  return "carrier";
}

}  // namespace

std::string carrier_label(std::size_t row) {
  const CarrierSpec& carrier = CARRIER_TABLE[row];
  char mhz[32];
  std::snprintf(mhz, sizeof mhz, "%.6g", carrier.freq_hz / 1e6);
  return std::string(kind_words(carrier.kind)) + " " + mhz + " MHz";
}

std::string carrier_at(double offset_hz, const std::vector<CarrierTruth>& truth, double tolerance_hz) {
  const CarrierTruth* best = nullptr;
  double best_distance = 0.0;
  for (const CarrierTruth& carrier : truth) {
    const double distance = std::abs(offset_hz - carrier.offset_hz);
    if (distance > carrier.deviation_hz + tolerance_hz) continue;
    if (best == nullptr || distance < best_distance) {
      best = &carrier;
      best_distance = distance;
    }
  }
  return best == nullptr ? std::string() : best->label;
}

std::vector<CarrierTruth> scene_truth(const SettingsSnapshot& settings, std::uint64_t blocks) {
  const BlockSetup setup = block_setup(settings, SynthState{});
  std::vector<CarrierTruth> truth;
  if (setup.noise_only) return truth;
  for (std::size_t j = 0; j < CARRIER_COUNT; ++j) {
    if (!setup.in_band[j]) continue;
    CarrierTruth carrier;
    carrier.row = j;
    carrier.kind = CARRIER_TABLE[j].kind;
    carrier.label = carrier_label(j);
    carrier.offset_hz = setup.offset_hz[j];
    carrier.deviation_hz = deviation_hz(carrier.kind);
    carrier.lower_hz = settings.center_hz + (carrier.offset_hz - carrier.deviation_hz);
    carrier.upper_hz = settings.center_hz + (carrier.offset_hz + carrier.deviation_hz);
    carrier.always_on = carrier.kind == CarrierKind::WideFm || carrier.kind == CarrierKind::Steady;
    truth.push_back(std::move(carrier));
  }

  // Walk the stream time as the synthesis does: per block, t = i / rate +
  // stream time, and the stream time advances by the block length over the
  // rate. On-runs carry over block boundaries.
  std::vector<CarrierTruth*> gated;
  for (CarrierTruth& carrier : truth) {
    if (!carrier.always_on) gated.push_back(&carrier);
  }
  if (gated.empty()) return truth;
  std::vector<std::uint64_t> run_start(gated.size());
  std::vector<bool> running(gated.size(), false);
  double stream_time_s = 0.0;
  std::uint64_t n = 0;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    for (std::size_t i = 0; i < BLOCK_SAMPLES; ++i, ++n) {
      const double t = static_cast<double>(i) / settings.rate_hz + stream_time_s;
      for (std::size_t g = 0; g < gated.size(); ++g) {
        const bool on = carrier_on(gated[g]->kind, gates_at(t));
        if (on && !running[g]) {
          run_start[g] = n;
        } else if (!on && running[g]) {
          gated[g]->on_intervals.push_back({run_start[g], n - run_start[g]});
        }
        running[g] = on;
      }
    }
    stream_time_s = stream_time_s + static_cast<double>(BLOCK_SAMPLES) / settings.rate_hz;
  }
  for (std::size_t g = 0; g < gated.size(); ++g) {
    if (running[g]) gated[g]->on_intervals.push_back({run_start[g], n - run_start[g]});
  }
  return truth;
}

}  // namespace rxsim::capture
