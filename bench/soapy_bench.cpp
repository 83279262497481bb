// SPDX-License-Identifier: MIT
// The device module's read path, and the CPU it costs to stream through
// SoapySDR.
//
//   BM_read: readStream's copy out of the block ring, CS16 (a copy) and CF32
//   (int16 to float), in MTU-sized and smaller reads; items are samples.
//   BM_soapy_streaming_3M2: a SoapySDR application reading 3200000 Hz from
//   the module for 4 s; CPU share of one core for the application (its
//   reader thread included), the simulator, and both.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_ring.h"
#include "support/sim_process.h"

#ifdef RXSIM_SOAPY_MODULE_DIR
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#endif

namespace {

using rxsim::host::BlockRing;
using rxsim::host::RING_BLOCK_SAMPLES;
using rxsim::host::SampleFormat;

void BM_read(benchmark::State& bench) {
  const auto format = static_cast<SampleFormat>(bench.range(0));
  const auto read_samples = static_cast<std::size_t>(bench.range(1));
  BlockRing ring(8);
  std::vector<float> out(2 * RING_BLOCK_SAMPLES);  // room for either format
  const auto deadline = BlockRing::Clock::now() + std::chrono::hours(1);
  std::int64_t samples = 0;
  for (auto _ : bench) {
    // Queue a block as the reader thread would, without the pipe copy: only
    // the application's side is measured.
    benchmark::DoNotOptimize(ring.begin_fill());
    ring.commit_fill(0, 2048000.0);
    for (std::size_t left = RING_BLOCK_SAMPLES; left > 0;) {
      const auto r = ring.read(out.data(), read_samples, format, deadline);
      left -= r.samples;
      samples += static_cast<std::int64_t>(r.samples);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  bench.SetItemsProcessed(samples);
  bench.SetLabel(format == SampleFormat::Cs16 ? "CS16" : "CF32");
}
BENCHMARK(BM_read)
    ->ArgNames({"cf32", "read"})
    ->Args({static_cast<int>(SampleFormat::Cs16), 32768})
    ->Args({static_cast<int>(SampleFormat::Cs16), 4096})
    ->Args({static_cast<int>(SampleFormat::Cf32), 32768})
    ->Args({static_cast<int>(SampleFormat::Cf32), 4096});

#ifdef RXSIM_SOAPY_MODULE_DIR
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

void BM_soapy_streaming_3M2(benchmark::State& bench) {
  using Clock = std::chrono::steady_clock;
  const bool cf32 = bench.range(0) != 0;
  setenv("SOAPY_SDR_PLUGIN_PATH", RXSIM_SOAPY_MODULE_DIR, 0);
  for (auto _ : bench) {
    SoapySDR::Device* device = SoapySDR::Device::make("driver=rxsim");
    const pid_t pid = std::stoi(device->getHardwareInfo()["pid"]);
    device->setSampleRate(SOAPY_SDR_RX, 0, 3200000.0);
    SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, cf32 ? SOAPY_SDR_CF32 : SOAPY_SDR_CS16);
    device->activateStream(stream);
    std::vector<float> buffer(2 * RING_BLOCK_SAMPLES);
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long time_ns = 0;
    auto read_for = [&](std::chrono::milliseconds span) {
      std::int64_t samples = 0;
      int overflows = 0;
      for (const auto until = Clock::now() + span; Clock::now() < until;) {
        const int n = device->readStream(stream, buffs, RING_BLOCK_SAMPLES, flags, time_ns, 1000000);
        if (n > 0) samples += n;
        if (n == SOAPY_SDR_OVERFLOW) ++overflows;
        if (n < 0 && n != SOAPY_SDR_OVERFLOW) break;
      }
      return std::make_pair(samples, overflows);
    };
    read_for(std::chrono::milliseconds(500));  // start-up is not streaming
    const double app_start = own_cpu_seconds();
    const double sim_start = rxsim::test::process_cpu_seconds(pid);
    const auto start = Clock::now();
    const auto [samples, overflows] = read_for(std::chrono::milliseconds(4000));
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double app_pct = (own_cpu_seconds() - app_start) / wall_s * 100.0;
    const double sim_pct = (rxsim::test::process_cpu_seconds(pid) - sim_start) / wall_s * 100.0;
    bench.SetIterationTime(wall_s);
    bench.counters["app_pct"] = app_pct;
    bench.counters["sim_pct"] = sim_pct;
    bench.counters["cpu_share_pct"] = app_pct + sim_pct;
    bench.counters["MS_per_s"] = static_cast<double>(samples) / wall_s / 1e6;
    bench.counters["overflows"] = overflows;
    device->deactivateStream(stream);
    device->closeStream(stream);
    SoapySDR::Device::unmake(device);
  }
  bench.SetLabel(cf32 ? "CF32" : "CS16");
}
BENCHMARK(BM_soapy_streaming_3M2)
    ->ArgName("cf32")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK_MAIN();
