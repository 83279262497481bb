// SPDX-License-Identifier: MIT
// The synthesis against an oracle of its own: the golden table that the
// reference model in tests/reference/ writes from the scene's formulas,
// independently of this code. Every other synthesis test compares with the
// same carrier table and library that produce the output; this one fails
// when a level, frequency, deviation, gate, gain step or noise draw is wrong
// in the C++, whichever kernel set runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "reference/sha256.h"
#include "sim/kernels/kernels.h"
#include "sim/synth.h"

namespace rxsim {
namespace {

struct BlockRun {
  int count;
  SettingsSnapshot snapshot;
};

struct SampleCheck {
  int block;
  int k;
  int i;
  int q;
};

struct StateCheck {
  int block;
  std::uint64_t noise;
  double stream_time_s;
  double tone_phase;
  double agc_gain_db;
};

struct GoldenScene {
  std::string name;
  std::vector<BlockRun> runs;
  std::map<int, std::string> sha256;  // by block index
  std::vector<SampleCheck> samples;
  std::optional<StateCheck> state;
};

struct GoldenTable {
  std::vector<GoldenScene> scenes;
  std::vector<std::string> errors;  // lines that could not be read
};

double parse_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// "block COUNT key=value ... scene=TEXT": the scene text runs to the end of
// the line and may hold spaces or be empty.
// Reads the key=value words left in `in`, handing each pair to `take`, which
// says whether it knows the key. Returns how many were taken, or nothing
// when a word is not a pair or its key is unknown.
template <typename Take>
std::optional<int> read_fields(std::istringstream& in, Take take) {
  int fields = 0;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos || !take(word.substr(0, eq), word.substr(eq + 1))) return std::nullopt;
    ++fields;
  }
  return fields;
}

std::optional<BlockRun> parse_block(const std::string& line) {
  const std::string::size_type scene_at = line.find(" scene=");
  if (scene_at == std::string::npos) return std::nullopt;
  BlockRun run{0, {}};
  run.snapshot.scene = line.substr(scene_at + 7);
  std::istringstream in(line.substr(0, scene_at));
  std::string word;
  in >> word >> run.count;
  SettingsSnapshot& s = run.snapshot;
  const auto fields = read_fields(in, [&s](const std::string& key, const std::string& value) {
    if (key == "rate_hz") s.rate_hz = parse_double(value);
    else if (key == "center_hz") s.center_hz = parse_double(value);
    else if (key == "lna_db") s.lna_db = parse_double(value);
    else if (key == "vga_db") s.vga_db = parse_double(value);
    else if (key == "ppm") s.ppm = parse_double(value);
    else if (key == "amp_on") s.amp_on = value == "1";
    else if (key == "agc_on") s.agc_on = value == "1";
    else return false;
    return true;
  });
  if (fields != 7 || run.count < 1) return std::nullopt;
  return run;
}

std::optional<StateCheck> parse_state(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  StateCheck s{};
  in >> word >> s.block;
  const auto fields = read_fields(in, [&s](const std::string& key, const std::string& value) {
    if (key == "noise") s.noise = std::strtoull(value.c_str(), nullptr, 16);
    else if (key == "stream_time_s") s.stream_time_s = parse_double(value);
    else if (key == "tone_phase") s.tone_phase = parse_double(value);
    else if (key == "agc_gain_db") s.agc_gain_db = parse_double(value);
    else return false;
    return true;
  });
  if (fields != 4) return std::nullopt;
  return s;
}

GoldenTable load_golden_table() {
  GoldenTable table;
  std::ifstream in(RXSIM_GOLDEN_TABLE);
  if (!in) {
    table.errors.push_back("cannot open " RXSIM_GOLDEN_TABLE);
    return table;
  }
  std::string line;
  GoldenScene* scene = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    bool ok = true;
    if (tag == "scene") {
      table.scenes.push_back({line.substr(6), {}, {}, {}, {}});
      scene = &table.scenes.back();
    } else if (scene == nullptr) {
      ok = false;  // outside "scene" ... "end"
    } else if (tag == "block") {
      const auto run = parse_block(line);
      ok = run.has_value();
      if (ok) scene->runs.push_back(*run);
    } else if (tag == "sha256") {
      int block = -1;
      std::string hex;
      ok = static_cast<bool>(words >> block >> hex) && hex.size() == 64;
      if (ok) scene->sha256[block] = hex;
    } else if (tag == "sample") {
      SampleCheck c{};
      ok = static_cast<bool>(words >> c.block >> c.k >> c.i >> c.q) && c.k >= 0 &&
           c.k < static_cast<int>(BLOCK_SAMPLES);
      if (ok) scene->samples.push_back(c);
    } else if (tag == "state") {
      scene->state = parse_state(line);
      ok = scene->state.has_value();
    } else if (tag == "end") {
      scene = nullptr;
    } else {
      ok = false;
    }
    if (!ok) table.errors.push_back(line);
  }
  return table;
}

const GoldenTable& golden_table() {
  static const GoldenTable table = load_golden_table();
  return table;
}

std::pair<int, int> sample_at(const BlockBuffer& b, int k) {
  auto component = [&](std::size_t at) {
    return static_cast<int>(static_cast<std::int16_t>(
        static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8))));
  };
  const auto at = static_cast<std::size_t>(k) * BYTES_PER_SAMPLE;
  return {component(at), component(at + 2)};
}

TEST(GoldenTable, ReadsWholeAndEveryBlockHasADigest) {
  const GoldenTable& table = golden_table();
  EXPECT_TRUE(table.errors.empty()) << "unreadable line: " << table.errors.front();
  EXPECT_GE(table.scenes.size(), 8u);
  for (const GoldenScene& scene : table.scenes) {
    int blocks = 0;
    for (const BlockRun& run : scene.runs) blocks += run.count;
    EXPECT_GT(blocks, 0) << scene.name;
    EXPECT_EQ(scene.sha256.size(), static_cast<std::size_t>(blocks)) << scene.name;
    EXPECT_TRUE(scene.state.has_value()) << scene.name;
  }
}

// The kernel set under test, printed by name in test names and reports.
struct KernelCase {
  KernelSet kernels;
  friend void PrintTo(const KernelCase& c, std::ostream* out) { *out << kernel_set_name(c.kernels); }
};

std::vector<KernelCase> kernel_cases() {
  std::vector<KernelCase> cases;
  for (KernelSet kernels : ALL_KERNEL_SETS) cases.push_back({kernels});
  return cases;
}

class ReferenceScenes : public testing::TestWithParam<KernelCase> {};

// Each scene runs a fresh state through its sequence of snapshots. At the
// first block that differs the scene stops (later blocks inherit the
// difference) and the report shows the recorded samples beside ours.
TEST_P(ReferenceScenes, MatchTheGoldenTable) {
  const KernelSet kernels = GetParam().kernels;
  if (!kernel_set_supported(kernels)) GTEST_SKIP() << "this CPU or build lacks " << kernel_set_name(kernels);
  const GoldenTable& table = golden_table();
  ASSERT_FALSE(table.scenes.empty());

  auto buffer = std::make_unique<BlockBuffer>();
  for (const GoldenScene& scene : table.scenes) {
    SynthState state;
    int index = 0;
    bool same = true;
    for (const BlockRun& run : scene.runs) {
      for (int n = 0; n < run.count && same; ++n, ++index) {
        synthesize_block_with(kernels, run.snapshot, state, *buffer);
        std::ostringstream report;
        const auto want = scene.sha256.find(index);
        if (want != scene.sha256.end()) {
          const std::string got = reference::sha256_hex(*buffer);
          if (got != want->second) {
            same = false;
            report << "  SHA-256 " << got << "\n  expected " << want->second << "\n";
          }
        }
        for (const SampleCheck& c : scene.samples) {
          if (c.block != index) continue;
          const auto [i, q] = sample_at(*buffer, c.k);
          if (i != c.i || q != c.q) {
            same = false;
            report << "  sample " << c.k << ": (" << i << ", " << q << "), expected (" << c.i
                   << ", " << c.q << ")\n";
          }
        }
        if (!same) {
          ADD_FAILURE() << "scene \"" << scene.name << "\", block " << index << ", "
                        << kernel_set_name(kernels) << " kernels:\n"
                        << report.str();
        }
      }
    }
    if (!same || !scene.state) continue;
    const StateCheck& want = *scene.state;
    SCOPED_TRACE("scene \"" + scene.name + "\" after block " + std::to_string(want.block));
    // Noise, stream time and tone phase involve no sine or cosine: they
    // match to the bit. The gain follows the peak, whose last bits may not.
    EXPECT_EQ(state.noise.state, want.noise);
    EXPECT_EQ(state.stream_time_s, want.stream_time_s);
    EXPECT_EQ(state.tone_phase, want.tone_phase);
    EXPECT_NEAR(state.agc_gain_db, want.agc_gain_db, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelSets, ReferenceScenes, testing::ValuesIn(kernel_cases()),
                         [](const testing::TestParamInfo<KernelCase>& info) {
                           return std::string(kernel_set_name(info.param.kernels));
                         });

}  // namespace
}  // namespace rxsim
