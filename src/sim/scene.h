// SPDX-License-Identifier: MIT
// The built-in radio scene: six carriers and the noise seed.
//
// Constant data only; read by the synthesis on any stream thread.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace rxsim {

// How a carrier is modulated and keyed. Numbered 0 to 3 in this order.
enum class CarrierKind : std::uint8_t {
  WideFm = 0,         // 50 kHz deviation, always on
  NarrowFmGated = 1,  // 3 kHz deviation, on for 2 s of every 4 s
  Keyed = 2,          // unmodulated; 0.8 s bursts every 2 s, keyed at 8 Hz
  Steady = 3,         // unmodulated, always on
};

struct CarrierSpec {
  double freq_hz;
  double level_db;
  CarrierKind kind;
};

// The row order is the order in which carriers are summed into a sample and
// the index of each carrier's phase, so it must not change.
inline constexpr std::array<CarrierSpec, 6> CARRIER_TABLE{{
    {100000000.0, -40.0, CarrierKind::WideFm},
    {145500000.0, -70.0, CarrierKind::NarrowFmGated},
    {433920000.0, -60.0, CarrierKind::Keyed},
    {446006250.0, -75.0, CarrierKind::NarrowFmGated},
    {1090000000.0, -65.0, CarrierKind::Steady},
    {162000000.0, -80.0, CarrierKind::Steady},
}};

inline constexpr std::size_t CARRIER_COUNT = CARRIER_TABLE.size();

// Seed of the receiver noise generator (the 64-bit golden ratio).
inline constexpr std::uint64_t NOISE_SEED = 0x9e3779b97f4a7c15ULL;

// Peak frequency swing of a carrier kind, in Hz.
constexpr double deviation_hz(CarrierKind kind) {
  switch (kind) {
    case CarrierKind::WideFm: return 50000.0;
    case CarrierKind::NarrowFmGated: return 3000.0;
    case CarrierKind::Keyed:
    case CarrierKind::Steady: return 0.0;
  }
  return 0.0;
}

// The on/off gates at stream time t, in seconds: 2 s of every 4 s; the
// first 0.8 s of every 2 s; the first half of every 1/8 s. The comparisons
// are strict and false for a not-a-number remainder (t infinite or NaN).
struct Gates {
  bool every_4s;
  bool every_2s;
  bool at_8hz;
};

inline Gates gates_at(double t_s) {
  return {std::fmod(t_s, 4.0) < 2.0, std::fmod(t_s, 2.0) < 0.8, std::fmod(t_s * 8.0, 1.0) < 0.5};
}

// Whether a carrier of `kind` is on under `gates`.
constexpr bool carrier_on(CarrierKind kind, const Gates& gates) {
  switch (kind) {
    case CarrierKind::NarrowFmGated: return gates.every_4s;
    case CarrierKind::Keyed: return gates.every_2s && gates.at_8hz;
    case CarrierKind::WideFm:
    case CarrierKind::Steady: return true;
  }
  return true;
}

}  // namespace rxsim
