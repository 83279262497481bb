// Samples per second of synthesize_block for the scenes that bound its cost.
#include <benchmark/benchmark.h>

#include <memory>

#include "sim/synth.h"

namespace {

using rxsim::SettingsSnapshot;

SettingsSnapshot defaults() { return {}; }  // one carrier in band

SettingsSnapshot noise_only() {
  SettingsSnapshot s;
  s.scene = "noise only";
  return s;
}

SettingsSnapshot six_in_band() {
  SettingsSnapshot s;
  s.rate_hz = 2.2e9;
  s.center_hz = 600e6;
  return s;
}

void run(benchmark::State& bench, const SettingsSnapshot& snapshot) {
  rxsim::SynthState state;
  auto buffer = std::make_unique<rxsim::BlockBuffer>();
  for (auto _ : bench) {
    rxsim::synthesize_block(snapshot, state, *buffer);
    benchmark::DoNotOptimize(buffer->data());
    benchmark::ClobberMemory();
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<int64_t>(rxsim::BLOCK_SAMPLES));
  // Real time needs 3.2 MS/s per stream at the fastest offered rate.
  bench.counters["x_realtime_3M2"] = benchmark::Counter(
      static_cast<double>(bench.iterations()) * rxsim::BLOCK_SAMPLES / 3.2e6,
      benchmark::Counter::kIsRate);
}

void BM_synthesize_block_defaults(benchmark::State& bench) { run(bench, defaults()); }
void BM_synthesize_block_noise_only(benchmark::State& bench) { run(bench, noise_only()); }
void BM_synthesize_block_six_in_band(benchmark::State& bench) { run(bench, six_in_band()); }

BENCHMARK(BM_synthesize_block_defaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_synthesize_block_noise_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_synthesize_block_six_in_band)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
