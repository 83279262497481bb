// SPDX-License-Identifier: MIT
// The rtl_tcp server's conversion of the simulator's int16 I/Q into the
// 8-bit I/Q its clients read, on one whole block (what each send
// converts) and on a span larger than the caches. Items are I/Q samples
// (two values each); the fastest rate a client can ask for is 3.2 MS/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "convert.h"

namespace {

void BM_convert_to_u8(benchmark::State& bench) {
  const auto samples = static_cast<std::size_t>(bench.range(0));
  std::vector<std::uint8_t> in(4 * samples);
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<std::uint8_t>(k * 2654435761u >> 24);
  std::vector<std::uint8_t> out(2 * samples);
  for (auto _ : bench) {
    rxsim::tcp::convert_to_u8(in.data(), 2 * samples, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(samples));
  bench.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(bench.iterations()) * static_cast<double>(samples) / 3.2e6, benchmark::Counter::kIsRate);
}
// One block of 32768 samples; 16 Mi samples (64 MiB in, 32 MiB out).
BENCHMARK(BM_convert_to_u8)->ArgName("samples")->Arg(32768)->Arg(1 << 24);

}  // namespace

BENCHMARK_MAIN();
