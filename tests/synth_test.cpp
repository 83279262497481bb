// SPDX-License-Identifier: MIT
#include "sim/synth.h"

#include "sim/kernels/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace rxsim {
namespace {

std::int16_t sample_at(const BlockBuffer& b, std::size_t k, int component) {
  const std::size_t at = k * BYTES_PER_SAMPLE + static_cast<std::size_t>(component) * 2;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
}

// A stream in miniature: one state, one buffer, blocks on demand.
struct Stream {
  SynthState state;
  std::unique_ptr<BlockBuffer> buffer = std::make_unique<BlockBuffer>();
  const BlockBuffer& Next(const SettingsSnapshot& snapshot) {
    synthesize_block(snapshot, state, *buffer);
    return *buffer;
  }
};

TEST(NoiseSource, FirstOutputsAfterSeeding) {
  NoiseSource noise;
  EXPECT_EQ(noise.next(), 0xdc1b77ae0bf34dadULL);
  EXPECT_EQ(noise.next(), 0x64f0eeb9026e6076ULL);
  EXPECT_EQ(uniform_of(0xFFFFFFFFFFFFFFFFULL), 1.0 - 0x1p-53);
  EXPECT_EQ(uniform_of(0x7FF), 0.0);
}

TEST(SynthesizeBlock, FirstSamplesAtDefaults) {
  Stream stream;
  const BlockBuffer& b = stream.Next({});
  const int expected[4][2] = {{653, 0}, {653, 1}, {654, 2}, {653, 4}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(sample_at(b, k, 0), expected[k][0]) << k;
    EXPECT_EQ(sample_at(b, k, 1), expected[k][1]) << k;
  }
  EXPECT_EQ(stream.state.stream_time_s, 32768.0 / 2400000.0);
  EXPECT_EQ(stream.state.agc_gain_db, 30.0);  // manual gain never flows in
}

TEST(SynthesizeBlock, BlockSetupFollowsTheGainModel) {
  SettingsSnapshot s;
  SynthState state;
  BlockSetup setup = block_setup(s, state);
  EXPECT_EQ(setup.gain_db, 26.0);
  EXPECT_NEAR(setup.noise_amp, 1.122e-5, 1e-8);
  EXPECT_EQ(setup.crystal_hz, 300.0);
  EXPECT_EQ(setup.offset_hz[0], 300.0);
  EXPECT_NEAR(setup.amplitude[0], 0.01995, 1e-5);
  EXPECT_EQ(std::count(setup.in_band.begin(), setup.in_band.end(), true), 1);

  s.amp_on = true;
  EXPECT_EQ(block_setup(s, state).gain_db, 40.0);
  s.agc_on = true;
  state.agc_gain_db = 51.5;
  EXPECT_EQ(block_setup(s, state).gain_db, 51.5);

  // ppm 3 cancels the crystal term exactly.
  SettingsSnapshot tuned;
  tuned.ppm = 3.0;
  tuned.center_hz = 433920000.0;
  setup = block_setup(tuned, state);
  EXPECT_EQ(setup.crystal_hz, 0.0);
  for (std::size_t j = 0; j < CARRIER_COUNT; ++j) {
    EXPECT_EQ(setup.offset_hz[j], CARRIER_TABLE[j].freq_hz - tuned.center_hz);
  }
  // Without the correction the keyed carrier sits 1301.76 Hz above centre.
  tuned.ppm = 0.0;
  EXPECT_NEAR(block_setup(tuned, state).offset_hz[2], 1301.76, 1e-6);
}

TEST(SynthesizeBlock, BandEdgeIsInclusive) {
  SettingsSnapshot at_edge;
  at_edge.ppm = 3.0;
  at_edge.rate_hz = 1000000.0;         // half band 480000
  at_edge.center_hz = 99520000.0;      // row 0 exactly at +480000
  SettingsSnapshot beyond = at_edge;
  beyond.center_hz = 99519999.0;       // row 0 at +480001

  Stream edge;
  edge.Next(at_edge);
  EXPECT_NE(edge.state.carrier_phase[0], 0.0);

  Stream out;
  out.Next(beyond);
  EXPECT_EQ(out.state.carrier_phase[0], 0.0);  // frozen while out of band
  const double tone = out.state.tone_phase;
  out.Next(at_edge);
  EXPECT_NE(out.state.carrier_phase[0], 0.0);  // moves again once back in band
  EXPECT_NE(out.state.tone_phase, tone);
}

TEST(SynthesizeBlock, NoiseOnlyFreezesPhasesButNotTime) {
  SettingsSnapshot s;
  s.scene = "noise only";
  Stream stream;
  stream.state.tone_phase = 1.25;
  stream.state.carrier_phase[0] = -0.5;
  stream.Next(s);
  EXPECT_EQ(stream.state.tone_phase, 1.25);
  EXPECT_EQ(stream.state.carrier_phase[0], -0.5);
  EXPECT_EQ(stream.state.stream_time_s, 32768.0 / 2400000.0);

  // Eight draws per sample.
  NoiseSource reference;
  for (std::size_t k = 0; k < 8 * BLOCK_SAMPLES; ++k) reference.next();
  EXPECT_EQ(stream.state.noise.state, reference.state);

  // Noise alone at this gain stays within a few LSB of zero.
  for (std::size_t k = 0; k < BLOCK_SAMPLES; ++k) ASSERT_LE(std::abs(sample_at(*stream.buffer, k, 0)), 1);
}

TEST(SynthesizeBlock, SceneTextsAreMatchedExactly) {
  SettingsSnapshot all;
  Stream reference;
  reference.Next(all);
  for (const char* text : {"", "Noise only", "noise only ", "carriers  only", "anything"}) {
    SettingsSnapshot s;
    s.scene = text;
    Stream stream;
    EXPECT_EQ(stream.Next(s), *reference.buffer) << '"' << text << '"';
  }
}

TEST(SynthesizeBlock, CarriersOnlyKeepsTheNoiseSequence) {
  SettingsSnapshot loud;  // enough gain that the noise shows in every sample
  loud.lna_db = 60.0;
  loud.vga_db = 40.0;
  SettingsSnapshot quiet = loud;
  quiet.scene = "carriers only";

  Stream switched;
  Stream throughout;
  switched.Next(quiet);
  throughout.Next(loud);
  EXPECT_EQ(switched.state.noise.state, throughout.state.noise.state);
  EXPECT_EQ(switched.state.carrier_phase, throughout.state.carrier_phase);
  EXPECT_EQ(switched.Next(loud), throughout.Next(loud));
}

TEST(SynthesizeBlock, CarriersOnlyIsExactlyZeroWithoutCarriers) {
  SettingsSnapshot s;
  s.scene = "carriers only";
  s.center_hz = 3e9;  // nothing in band
  s.agc_on = true;
  Stream stream;
  const BlockBuffer& b = stream.Next(s);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; }));
  EXPECT_EQ(stream.state.agc_gain_db, 30.0);  // a block of zeros holds the gain
}

TEST(SynthesizeBlock, KeyedCarrierFollowsItsGates) {
  SettingsSnapshot s;
  s.scene = "carriers only";
  s.center_hz = 433920000.0;
  Stream stream;
  std::size_t on = 0;
  std::size_t off = 0;
  for (int block = 0; block < 160; ++block) {  // a little over 2 s of stream time
    const double block_start_s = stream.state.stream_time_s;
    const BlockBuffer& b = stream.Next(s);
    for (std::size_t k = 0; k < BLOCK_SAMPLES; ++k) {
      const double t = static_cast<double>(k) / s.rate_hz + block_start_s;
      const bool keyed = std::fmod(t, 2.0) < 0.8 && std::fmod(t * 8.0, 1.0) < 0.5;
      const bool heard = sample_at(b, k, 0) != 0 || sample_at(b, k, 1) != 0;
      ASSERT_EQ(heard, keyed) << "block " << block << " sample " << k;
      (keyed ? on : off) += 1;
    }
  }
  EXPECT_GT(on, 0u);
  EXPECT_GT(off, on);
}

TEST(SynthesizeBlock, AutomaticGainConvergesFromThirty) {
  SettingsSnapshot s;
  s.agc_on = true;
  Stream stream;
  const double expected[] = {37.2, 42.2, 45.8, 48.2};
  for (double gain : expected) {
    stream.Next(s);
    EXPECT_NEAR(stream.state.agc_gain_db, gain, 0.1);
  }
  for (int k = 0; k < 60; ++k) stream.Next(s);
  EXPECT_NEAR(stream.state.agc_gain_db, 54.0, 0.3);

  // Switching the AGC off freezes the gain; switching it on resumes there.
  const double held = stream.state.agc_gain_db;
  s.agc_on = false;
  for (int k = 0; k < 3; ++k) {
    stream.Next(s);
    EXPECT_EQ(stream.state.agc_gain_db, held);
  }
  s.agc_on = true;
  EXPECT_EQ(block_setup(s, stream.state).gain_db, held);
  // Row 0 at the held gain peaks near -6 dB of full scale (about 16400);
  // from 30 dB or the manual 26 dB it would stay near 1000 or 650.
  const BlockBuffer& b = stream.Next(s);
  int peak = 0;
  for (std::size_t k = 0; k < BLOCK_SAMPLES; ++k) peak = std::max(peak, std::abs(sample_at(b, k, 0)));
  EXPECT_GT(peak, 14000);
  EXPECT_LT(peak, 19000);
  EXPECT_NEAR(stream.state.agc_gain_db, held, 0.3);
}

// The worked examples once more, with the plain kernel forced as a CPU
// without vector units would run it.
class PlainKernelForced : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = active_kernel_set();
    ASSERT_TRUE(force_kernel_set(KernelSet::Plain));
  }
  void TearDown() override { EXPECT_TRUE(force_kernel_set(saved_)); }
  KernelSet saved_ = KernelSet::Plain;
};

TEST_F(PlainKernelForced, WorkedExamples) {
  ASSERT_EQ(active_kernel_set(), KernelSet::Plain);
  Stream defaults;
  const BlockBuffer& b = defaults.Next({});
  const int first[4][2] = {{653, 0}, {653, 1}, {654, 2}, {653, 4}};
  int peak = 0;
  for (std::size_t k = 0; k < BLOCK_SAMPLES; ++k) peak = std::max(peak, std::abs(sample_at(b, k, 0)));
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(sample_at(b, k, 0), first[k][0]) << k;
    EXPECT_EQ(sample_at(b, k, 1), first[k][1]) << k;
  }
  EXPECT_GE(peak, 653);  // row 0 at 0.01995 of full scale, plus noise
  EXPECT_LE(peak, 655);

  SettingsSnapshot agc;
  agc.agc_on = true;
  Stream automatic;
  for (double gain : {37.2, 42.2, 45.8, 48.2}) {
    automatic.Next(agc);
    EXPECT_NEAR(automatic.state.agc_gain_db, gain, 0.1);
  }

  // ppm 3 at 433.92 MHz: row 2 alone, exactly on centre, keyed on for the
  // first 62.5 ms; "carriers only" leaves nothing but it.
  SettingsSnapshot keyed;
  keyed.ppm = 3.0;
  keyed.center_hz = 433920000.0;
  keyed.scene = "carriers only";
  Stream carrier;
  const BlockBuffer& c = carrier.Next(keyed);
  for (std::size_t k = 0; k < BLOCK_SAMPLES; k += 4096) {
    EXPECT_NE(sample_at(c, k, 0) | sample_at(c, k, 1), 0) << k;
  }
}

TEST(UpdateAgc, StaysWithinItsLimits) {
  SettingsSnapshot on;
  on.agc_on = true;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double start;
    double peak;
    double expected;
  } cases[] = {
      {30.0, 1e30, 0.0},   {30.0, inf, 0.0},   {80.0, 1e-30, 84.0}, {30.0, 0.0, 30.0},
      {30.0, -1.0, 30.0},  {30.0, 0.5, 30.0 + (std::log10(0.5) * (-20.0) - 6.0) * 0.3},
  };
  for (const auto& c : cases) {
    SynthState state;
    state.agc_gain_db = c.start;
    update_agc(state, on, c.peak);
    EXPECT_EQ(state.agc_gain_db, c.expected) << c.peak;
  }
  SynthState state;
  update_agc(state, SettingsSnapshot{}, 1e-30);  // AGC off
  EXPECT_EQ(state.agc_gain_db, 30.0);
}

TEST(QuantizeSample, ScalesClampsAndTruncates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int expected;
  } cases[] = {
      {0.0, 0},         {1.0, 32767},       {-1.0, -32767},   {1.5, 32767},      {-7.0, -32767},
      {0.99999, 32766}, {-0.99999, -32766}, {inf, 32767},     {-inf, -32767},    {1e-9, 0},
      {-1e-9, 0},       {0.5, 16383},       {-0.5, -16383},   {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(quantize_sample(c.x), c.expected) << c.x;
}

TEST(SynthesizeBlock, PeakSeesUnclampedValues) {
  // A carrier far above full scale: samples clamp, but the AGC sees the true
  // peak and steps down by more than a clamped peak of 1.0 would allow.
  SettingsSnapshot s;
  s.agc_on = true;
  Stream stream;
  stream.state.agc_gain_db = 84.0;  // row 0 at amplitude 10^(24/20) ~ 15.8
  const BlockBuffer& b = stream.Next(s);
  bool clamped = false;
  for (std::size_t k = 0; k < BLOCK_SAMPLES; ++k) clamped |= std::abs(sample_at(b, k, 0)) == 32767;
  EXPECT_TRUE(clamped);
  EXPECT_LT(stream.state.agc_gain_db, 84.0 + (0.0 - 6.0) * 0.3 - 5.0);
}

TEST(SynthesizeBlock, NonFiniteSettingsNeverFail) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  Stream stream;
  for (double value : {0.0, -1.0, inf, -inf, nan, 1e-300, 1e308}) {
    for (int field = 0; field < 4; ++field) {
      SettingsSnapshot s;
      s.agc_on = field == 3;
      double* targets[] = {&s.rate_hz, &s.center_hz, &s.lna_db, &s.ppm};
      *targets[field] = value;
      const BlockBuffer& b = stream.Next(s);
      for (std::size_t k = 0; k < BLOCK_SAMPLES; ++k) {
        ASSERT_NE(sample_at(b, k, 0), -32768);
        ASSERT_NE(sample_at(b, k, 1), -32768);
      }
      EXPECT_GE(stream.state.agc_gain_db, 0.0);
      EXPECT_LE(stream.state.agc_gain_db, 84.0);
    }
  }
}

TEST(SynthesizeBlock, ZeroRateGivesNoiseAlone) {
  SettingsSnapshot zero;
  zero.rate_hz = 0.0;
  zero.scene = "carriers only";
  Stream stream;
  const BlockBuffer& b = stream.Next(zero);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; }));
}

}  // namespace
}  // namespace rxsim
