#include "sim/kernels/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/kernels/noise_jump.h"

namespace rxsim {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::int16_t sample_at(const BlockBuffer& b, std::size_t k) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * k] | (b[2 * k + 1] << 8)));
}

// Equal bit for bit, or both not-a-number (whose payload is of no account).
bool same_value(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

bool close_value(double a, double b, double tolerance) {
  return same_value(a, b) || std::fabs(a - b) <= tolerance;
}

struct Scene {
  std::string name;
  SettingsSnapshot snapshot;
  SynthState start;
  int blocks;
};

std::vector<Scene> scenes() {
  std::vector<Scene> list;
  auto add = [&](std::string name, int blocks, auto change) {
    Scene scene{std::move(name), {}, {}, blocks};
    change(scene.snapshot, scene.start);
    list.push_back(std::move(scene));
  };
  add("defaults", 200, [](SettingsSnapshot&, SynthState&) {});
  add("noise only", 200, [](SettingsSnapshot& s, SynthState&) { s.scene = "noise only"; });
  add("carriers only with agc", 200, [](SettingsSnapshot& s, SynthState&) {
    s.scene = "carriers only";
    s.agc_on = true;
  });
  add("433.92 keyed", 200, [](SettingsSnapshot& s, SynthState&) { s.center_hz = 433920000.0; });
  add("six in band", 200, [](SettingsSnapshot& s, SynthState&) {
    s.rate_hz = 2.2e9;
    s.center_hz = 600e6;
  });
  // A gated FM carrier driven into clipping, with the noise near full scale.
  add("odd ppm and gains", 200, [](SettingsSnapshot& s, SynthState&) {
    s.rate_hz = 3.2e6;
    s.center_hz = 446e6;
    s.ppm = -17.3;
    s.lna_db = 40.0;
    s.vga_db = 62.0;
    s.amp_on = true;
  });
  // Gates far from time zero and before it, with unwrapped phases.
  add("keyed late", 50, [](SettingsSnapshot& s, SynthState& st) {
    s.center_hz = 433.9e6;
    s.rate_hz = 250000.0;
    st.stream_time_s = 987654.321;
    st.tone_phase = -5000.0;
    st.carrier_phase = {1e4, -3.0, -2e5, 6.0, 1.0, 2.0};
  });
  add("gated before time zero", 50, [](SettingsSnapshot& s, SynthState& st) {
    s.center_hz = 145.5e6;
    s.rate_hz = 1e6;
    st.stream_time_s = -7.3;
  });
  // Nothing validates the settings: none of these may fail.
  for (double rate : {0.0, -2.4e6, NaN, INF, 1.0}) {
    add("rate " + std::to_string(rate), 3, [=](SettingsSnapshot& s, SynthState&) {
      s.rate_hz = rate;
      s.center_hz = 433.92e6;
    });
  }
  add("lna NaN", 3, [](SettingsSnapshot& s, SynthState&) { s.lna_db = NaN; });
  add("vga inf", 3, [](SettingsSnapshot& s, SynthState&) { s.vga_db = INF; });
  add("centre NaN", 3, [](SettingsSnapshot& s, SynthState&) { s.center_hz = NaN; });
  add("ppm -inf", 3, [](SettingsSnapshot& s, SynthState&) { s.ppm = -INF; });
  add("agc from NaN", 3, [](SettingsSnapshot& s, SynthState& st) {
    s.agc_on = true;
    st.agc_gain_db = NaN;
  });
  return list;
}

class KernelAgreesWithPlain : public testing::TestWithParam<Scene> {};

TEST_P(KernelAgreesWithPlain, BlockAfterBlock) {
  const Scene& scene = GetParam();
  struct Run {
    KernelSet kernels;
    SynthState state;
    std::unique_ptr<BlockBuffer> buffer = std::make_unique<BlockBuffer>();
    std::size_t differing = 0;
  };
  std::vector<Run> runs;
  for (KernelSet kernels : ALL_KERNEL_SETS) {
    if (kernel_set_supported(kernels)) runs.push_back({kernels, scene.start});
  }
  if (runs.size() < 2) GTEST_SKIP() << "no vector kernel runs on this CPU";
  const Run& plain = runs[0];

  for (int block = 0; block < scene.blocks; ++block) {
    for (Run& run : runs)
      synthesize_block_with(run.kernels, scene.snapshot, run.state, *run.buffer);
    for (Run& run : runs) {
      SCOPED_TRACE(std::string(kernel_set_name(run.kernels)) + " block " + std::to_string(block));
      const SynthState& want = plain.state;
      const SynthState& got = run.state;
      ASSERT_EQ(got.noise.state, want.noise.state);
      ASSERT_TRUE(same_value(got.tone_phase, want.tone_phase));
      ASSERT_TRUE(same_value(got.stream_time_s, want.stream_time_s));
      ASSERT_TRUE(close_value(got.agc_gain_db, want.agc_gain_db, 1e-9));
      for (std::size_t j = 0; j < CARRIER_COUNT; ++j) {
        // A modulated phase takes in the sine of the tone, whose last bit
        // may differ.
        if (deviation_hz(CARRIER_TABLE[j].kind) == 0.0) {
          ASSERT_TRUE(same_value(got.carrier_phase[j], want.carrier_phase[j])) << "row " << j;
        } else {
          ASSERT_TRUE(close_value(got.carrier_phase[j], want.carrier_phase[j], 1e-9))
              << "row " << j;
        }
      }
      for (std::size_t k = 0; k < 2 * BLOCK_SAMPLES; ++k) {
        const int a = sample_at(*run.buffer, k);
        const int b = sample_at(*plain.buffer, k);
        ASSERT_GE(a, -32767) << k;
        ASSERT_LE(std::abs(a - b), 1) << "component " << k;
        run.differing += a != b;
      }
    }
  }
  for (const Run& run : runs) {
    const double components = 2.0 * BLOCK_SAMPLES * scene.blocks;
    EXPECT_LE(static_cast<double>(run.differing), components * 0.001)
        << kernel_set_name(run.kernels);
    RecordProperty(std::string(kernel_set_name(run.kernels)) + "_differing_components",
                   std::to_string(run.differing));
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, KernelAgreesWithPlain, testing::ValuesIn(scenes()),
                         [](const testing::TestParamInfo<Scene>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// The distance in units in the last place between two finite doubles.
std::uint64_t ulps_between(double a, double b) {
  auto ordered = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

TEST(VectorSinCos, WithinOneUlpOfTheLibraryOverThePhasesThatOccur) {
  // Phases reach about 32768 pi + 2 pi within a block; beyond the vector
  // range each lane falls back to the library.
  std::vector<double> x;
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> phase(-32768 * M_PI - 7.0, 32768 * M_PI + 7.0);
  for (int k = 0; k < 400000; ++k) x.push_back(phase(random));
  std::uniform_real_distribution<double> exponent(-40.0, 1.0);
  for (int k = 0; k < 50000; ++k) x.push_back(std::pow(2.0, exponent(random)) * (k % 2 ? 1 : -1));
  // Close to multiples of pi/2, where the reduction cancels most.
  for (int n = -70000; n <= 70000; n += 7) {
    double near = n * (M_PI / 2);
    for (int step = 0; step < 3; ++step) {
      x.push_back(near);
      near = std::nextafter(near, INF);
    }
  }
  const double specials[] = {0.0, -0.0, 0x1p23, -0x1p23, 0x1p23 + 1, 1e300, INF, -INF, NaN, 5e-324};
  x.insert(x.end(), std::begin(specials), std::end(specials));

  for (KernelSet kernels : {KernelSet::Avx2, KernelSet::Avx512}) {
    if (!kernel_set_supported(kernels)) continue;
    std::vector<double> s(x.size()), c(x.size());
    sin_cos_with(kernels, x.data(), s.data(), c.data(), x.size());
    std::uint64_t worst_sin = 0, worst_cos = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double want_s = std::sin(x[k]);
      const double want_c = std::cos(x[k]);
      if (std::isnan(want_s) || std::isnan(want_c)) {
        ASSERT_TRUE(std::isnan(s[k]) && std::isnan(c[k])) << x[k];
        continue;
      }
      worst_sin = std::max(worst_sin, ulps_between(s[k], want_s));
      worst_cos = std::max(worst_cos, ulps_between(c[k], want_c));
      ASSERT_LE(ulps_between(s[k], want_s), 1u) << kernel_set_name(kernels) << " sin " << x[k];
      ASSERT_LE(ulps_between(c[k], want_c), 1u) << kernel_set_name(kernels) << " cos " << x[k];
    }
    EXPECT_EQ(std::signbit(s[x.size() - 9]), true);  // sin(-0) is -0
    RecordProperty(std::string(kernel_set_name(kernels)) + "_max_ulp_sin",
                   std::to_string(worst_sin));
    RecordProperty(std::string(kernel_set_name(kernels)) + "_max_ulp_cos",
                   std::to_string(worst_cos));
  }
}

TEST(NoiseJump, MovesAsFarAsSteppingDoes) {
  for (std::uint64_t draws : {0u, 1u, 7u, 512u, 3584u, 262144u}) {
    NoiseSource stepped;
    for (std::uint64_t k = 0; k < draws; ++k) stepped.next();
    EXPECT_EQ(apply_jump(noise_jump(draws), NOISE_SEED), stepped.state) << draws;
  }
}

TEST(KernelSelection, ForcingNeedsSupportAndReachesSynthesizeBlock) {
  const KernelSet before = active_kernel_set();
  EXPECT_EQ(before, best_kernel_set());
  EXPECT_TRUE(kernel_set_supported(KernelSet::Plain));
  for (KernelSet kernels : ALL_KERNEL_SETS) {
    EXPECT_EQ(force_kernel_set(kernels), kernel_set_supported(kernels));
    if (kernel_set_supported(kernels)) {
      EXPECT_EQ(active_kernel_set(), kernels);
    }
  }
  ASSERT_TRUE(force_kernel_set(before));
}

}  // namespace
}  // namespace rxsim
