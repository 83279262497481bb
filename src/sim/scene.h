// The built-in radio scene: six carriers and the noise seed.
//
// Constant data only; read by the synthesis on any stream thread.
#pragma once

#include <array>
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

}  // namespace rxsim
