#include "sim/synth.h"

#include <cmath>

namespace rxsim {

namespace {

constexpr double FULL_SCALE = 32767.0;

// Both scene names are matched on the whole text, byte for byte; anything
// else, the empty text included, means noise plus carriers.
constexpr std::string_view SCENE_NOISE_ONLY = "noise only";
constexpr std::string_view SCENE_CARRIERS_ONLY = "carriers only";

// The sum of four centred uniforms, scaled by the noise amplitude and then by
// 1.7 (in that order, so the rounding matches).
double noise_component(NoiseSource& noise, double noise_amp) {
  const double w1 = uniform_of(noise.next());
  const double w2 = uniform_of(noise.next());
  const double w3 = uniform_of(noise.next());
  const double w4 = uniform_of(noise.next());
  return (((((w1 - 0.5) + (w2 - 0.5)) + (w3 - 0.5)) + (w4 - 0.5)) * noise_amp) * 1.7;
}

// The larger magnitude; a not-a-number value is ignored because the
// comparison is false for it.
double peak_with(double peak, double x) {
  const double magnitude = std::fabs(x);
  return magnitude > peak ? magnitude : peak;
}

}  // namespace

std::int16_t quantize_sample(double x) {
  const double y = x * FULL_SCALE;
  if (std::isnan(y)) return 0;
  if (y >= FULL_SCALE) return 32767;
  if (y <= -FULL_SCALE) return -32767;
  return static_cast<std::int16_t>(y);  // in range, so the cast truncates
}

void update_agc(SynthState& state, const SettingsSnapshot& snapshot, double peak) {
  if (!snapshot.agc_on || !(peak > 0.0)) return;
  const double stepped = state.agc_gain_db + (std::log10(peak) * (-20.0) - 6.0) * 0.3;
  // Written so that a non-finite step still lands inside 0..84.
  const double floored = stepped > 0.0 ? stepped : 0.0;
  state.agc_gain_db = floored < 84.0 ? floored : 84.0;
}

BlockSetup block_setup(const SettingsSnapshot& snapshot, const SynthState& state) {
  BlockSetup setup{};
  setup.gain_db = snapshot.agc_on
                      ? state.agc_gain_db
                      : (snapshot.lna_db + snapshot.vga_db) + (snapshot.amp_on ? 14.0 : 0.0);
  setup.noise_amp = std::pow(10.0, ((setup.gain_db - 105.0) - 20.0) / 20.0);
  setup.crystal_hz = ((3.0 - snapshot.ppm) * snapshot.center_hz) * 0.000001;
  setup.tone_step = TONE_STEP_NUMERATOR / snapshot.rate_hz;
  setup.half_band_hz = snapshot.rate_hz * 0.48;
  setup.noise_only = snapshot.scene == SCENE_NOISE_ONLY;
  setup.carriers_only = snapshot.scene == SCENE_CARRIERS_ONLY;
  for (std::size_t j = 0; j < CARRIER_COUNT; ++j) {
    const CarrierSpec& row = CARRIER_TABLE[j];
    setup.offset_hz[j] = (row.freq_hz - snapshot.center_hz) + setup.crystal_hz;
    // Strict: a carrier exactly at the band edge stays in band. A NaN offset
    // counts as in band and poisons only its own phase.
    setup.in_band[j] = !(std::fabs(setup.offset_hz[j]) > setup.half_band_hz);
    // Depends only on the row and the block gain, so once per block is exact.
    setup.amplitude[j] = std::pow(10.0, ((row.level_db + setup.gain_db) - 20.0) / 20.0);
  }
  return setup;
}

void finish_block(const SettingsSnapshot& snapshot, SynthState& state, double peak) {
  for (double& phase : state.carrier_phase) phase = std::fmod(phase, TWO_PI);
  state.tone_phase = std::fmod(state.tone_phase, TWO_PI);
  state.stream_time_s = state.stream_time_s + static_cast<double>(BLOCK_SAMPLES) / snapshot.rate_hz;
  update_agc(state, snapshot, peak);
}

void synthesize_block(const SettingsSnapshot& snapshot, SynthState& state,
                      std::span<std::uint8_t, BLOCK_BYTES> buffer) {
  const BlockSetup setup = block_setup(snapshot, state);
  double peak = 0.0;

  for (std::size_t i = 0; i < BLOCK_SAMPLES; ++i) {
    // Eight draws per sample in every scene keep the noise sequence aligned
    // however the scene changes.
    const double noise_i = noise_component(state.noise, setup.noise_amp);
    const double noise_q = noise_component(state.noise, setup.noise_amp);

    double sample_i = noise_i;
    double sample_q = noise_q;
    if (!setup.noise_only) {
      if (setup.carriers_only) {
        sample_i = 0.0;
        sample_q = 0.0;
      }
      const double t = static_cast<double>(i) / snapshot.rate_hz + state.stream_time_s;
      state.tone_phase = state.tone_phase + setup.tone_step;
      const double m = std::sin(state.tone_phase);
      const bool gate_4s = std::fmod(t, 4.0) < 2.0;
      const bool gate_2s = std::fmod(t, 2.0) < 0.8;
      const bool gate_8hz = std::fmod(t * 8.0, 1.0) < 0.5;

      for (std::size_t j = 0; j < CARRIER_COUNT; ++j) {
        if (!setup.in_band[j]) continue;  // an out-of-band phase stays frozen
        const CarrierKind kind = CARRIER_TABLE[j].kind;
        const double d = deviation_hz(kind);
        bool on = true;
        if (kind == CarrierKind::NarrowFmGated) on = gate_4s;
        if (kind == CarrierKind::Keyed) on = gate_2s && gate_8hz;
        // The phase runs whether the carrier is on or not, so a gated carrier
        // returns with the phase it would have had all along.
        state.carrier_phase[j] =
            ((setup.offset_hz[j] + d * m) * TWO_PI) / snapshot.rate_hz + state.carrier_phase[j];
        if (on) {
          sample_i = sample_i + std::cos(state.carrier_phase[j]) * setup.amplitude[j];
          sample_q = sample_q + std::sin(state.carrier_phase[j]) * setup.amplitude[j];
        }
      }
    }

    pack_sample(buffer, i, quantize_sample(sample_i), quantize_sample(sample_q));
    peak = peak_with(peak, sample_i);
    peak = peak_with(peak, sample_q);
  }

  finish_block(snapshot, state, peak);
}

}  // namespace rxsim
