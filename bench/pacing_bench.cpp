// SPDX-License-Identifier: MIT
// Streams from the real simulator through a pipe, as a host does, and prints
// how well it keeps time: mean frame period, the spread of inter-arrival
// times, the simulator's CPU share, and what a stalled reader sees.
//
// Usage: pacing_bench [seconds]   (default 5 s per streaming run)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/synth.h"
#include "support/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rxsim::test::SimProcess;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[index];
}

void start_stream(SimProcess& sim, double rate_hz) {
  sim.send_line(R"({"t":"open"})");
  sim.send_line("{\"t\":\"rate\",\"hz\":" + std::to_string(static_cast<long long>(rate_hz)) + "}");
  sim.send_line(R"({"t":"start"})");
  sim.read_frame(5s);  // info
  sim.read_frame(5s);  // log
}

void measure_steady(double rate_hz, double seconds) {
  SimProcess sim;
  start_stream(sim, rate_hz);
  const double period_s = static_cast<double>(rxsim::BLOCK_SAMPLES) / rate_hz;
  // The first half second is left out: process start-up is not pacing.
  const auto warm = Clock::now() + 500ms;
  while (Clock::now() < warm) {
    if (!sim.read_frame(2s)) break;
  }
  std::vector<Clock::time_point> arrivals;
  double cpu_start = 0.0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (!sim.read_frame(2s)) break;
    arrivals.push_back(Clock::now());
    if (arrivals.size() == 1) cpu_start = sim.cpu_seconds();
  }
  const double cpu_end = sim.cpu_seconds();
  if (arrivals.size() < 3) {
    std::printf("rate %.0f Hz: too few frames (%zu)\n", rate_hz, arrivals.size());
    return;
  }
  const double span_s = seconds_between(arrivals.front(), arrivals.back());
  const double mean_s = span_s / static_cast<double>(arrivals.size() - 1);
  std::vector<double> deviation_ms;
  for (std::size_t k = 1; k < arrivals.size(); ++k) {
    deviation_ms.push_back(std::fabs(seconds_between(arrivals[k - 1], arrivals[k]) - period_s) * 1e3);
  }
  std::printf(
      "rate %.0f Hz over %.2f s: %zu frames, %.3f frames/s (nominal %.3f, %+.3f %%), "
      "mean period %.4f ms (nominal %.4f ms), |inter-arrival - period| p50 %.3f ms p99 %.3f ms, "
      "simulator CPU %.2f %% of a core\n",
      rate_hz, span_s, arrivals.size(), (arrivals.size() - 1) / span_s, 1.0 / period_s,
      (period_s / mean_s - 1.0) * 100.0, mean_s * 1e3, period_s * 1e3, percentile(deviation_ms, 0.5),
      percentile(deviation_ms, 0.99), (cpu_end - cpu_start) / span_s * 100.0);
}

// Stops reading for `stall` and counts the frames that then arrive back to
// back (less than a quarter period apart).
void measure_stall(double rate_hz, std::chrono::milliseconds stall) {
  SimProcess sim;
  start_stream(sim, rate_hz);
  const double period_s = static_cast<double>(rxsim::BLOCK_SAMPLES) / rate_hz;
  for (int k = 0; k < 20; ++k) sim.read_frame(2s);
  std::this_thread::sleep_for(stall);
  auto previous = Clock::now();
  int burst = 0;
  for (int k = 0; k < 400; ++k) {
    if (!sim.read_frame(2s)) break;
    const auto now = Clock::now();
    if (k > 0 && seconds_between(previous, now) > period_s / 4) break;
    ++burst;
    previous = now;
  }
  std::printf("reader stalled %lld ms at %.0f Hz: %d frames back to back on resuming "
              "(%.1f periods of backlog)\n",
              static_cast<long long>(stall.count()), rate_hz, burst,
              std::chrono::duration<double>(stall).count() / period_s);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  measure_steady(3200000.0, seconds);
  measure_steady(2048000.0, seconds);
  measure_stall(2048000.0, 500ms);
  measure_stall(2048000.0, 2000ms);
  return 0;
}
