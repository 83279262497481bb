// SPDX-License-Identifier: MIT
// Real-time pacing as a host sees it: frames at the sample rate, and a
// schedule that restarts after a pause instead of making the pause up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/sim_process.h"

namespace rxsim {
namespace {

using namespace std::chrono_literals;
using test::SimProcess;

using Clock = std::chrono::steady_clock;

constexpr auto FIRST_REPLY = 20s;
constexpr bool TIMING_IS_RELIABLE = !test::SANITIZED_BUILD;

// Opens one stream of the cheapest scene at `rate_hz` and starts it; the
// open frames are read.
void start_stream(SimProcess& sim, int rate_hz) {
  ASSERT_TRUE(sim.send("{\"t\":\"set\",\"id\":\"scene\",\"v\":\"noise only\"}\n{\"t\":\"rate\",\"hz\":" +
                       std::to_string(rate_hz) + "}\n{\"t\":\"open\"}\n{\"t\":\"start\"}\n"));
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(sim.read_frame(FIRST_REPLY)) << "open frame " << k;
}

// Arrival times in seconds of the next `count` frames, from the first.
std::vector<double> arrivals(SimProcess& sim, int count) {
  std::vector<double> times;
  const auto first = Clock::now();
  for (int k = 0; k < count; ++k) {
    if (!sim.read_frame(5s)) {
      ADD_FAILURE() << "frame " << k << " did not come";
      break;
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - first).count());
  }
  return times;
}

// The mean period: the slope of arrival time over frame number, which one
// late frame (and the catch-up after it) barely moves.
double mean_period_s(const std::vector<double>& times) {
  const double n = static_cast<double>(times.size());
  double sum_k = 0, sum_t = 0, sum_kk = 0, sum_kt = 0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    const double kd = static_cast<double>(k);
    sum_k += kd, sum_t += times[k], sum_kk += kd * kd, sum_kt += kd * times[k];
  }
  return (n * sum_kt - sum_k * sum_t) / (n * sum_kk - sum_k * sum_k);
}

TEST(Pacing, FramesArriveAtEachSupportedRate) {
  for (const int rate_hz : {1024000, 3200000}) {
    SimProcess sim;
    start_stream(sim, rate_hz);
    const double period_s = 32768.0 / rate_hz;  // 32 ms and 10.24 ms
    ASSERT_TRUE(sim.read_frame(FIRST_REPLY)) << rate_hz;
    // About two seconds of frames.
    const std::vector<double> times = arrivals(sim, static_cast<int>(2.0 / period_s));
    ASSERT_GT(times.size(), 10u) << rate_hz;
    const double measured_s = mean_period_s(times);
    std::printf("rate %d Hz: mean period %.4f ms, due %.4f ms\n", rate_hz, measured_s * 1e3, period_s * 1e3);
    if (TIMING_IS_RELIABLE) {
      EXPECT_NEAR(measured_s, period_s, 0.01 * period_s) << rate_hz;
    }
  }
}

// Frames that follow the first one back to back, before the first gap that
// looks like pacing.
int back_to_back(const std::vector<double>& times, double period_s) {
  int burst = 0;
  for (std::size_t k = 1; k < times.size() && times[k] - times[k - 1] < period_s / 4; ++k) ++burst;
  return burst;
}

TEST(Pacing, PauseShorterThanASecondIsNotMadeUp) {
  SimProcess sim;
  start_stream(sim, 1024000);
  const double period_s = 32768.0 / 1024000.0;
  ASSERT_EQ(arrivals(sim, 5).size(), 5u);
  ASSERT_TRUE(sim.send_line(R"({"t":"stop"})"));
  // The block under way may still come; then nothing for the rest of the
  // pause, which is 18 periods long.
  sim.drain_output_for(600ms);
  ASSERT_TRUE(sim.send_line(R"({"t":"start"})"));
  const std::vector<double> times = arrivals(sim, 8);
  ASSERT_EQ(times.size(), 8u);
  // Had the schedule gone on from before the pause, the stream would be 18
  // periods behind and send that many frames back to back.
  const int burst = back_to_back(times, period_s);
  std::printf("frames back to back after a 600 ms pause: %d\n", burst);
  if (TIMING_IS_RELIABLE) {
    EXPECT_LE(burst, 1);
    EXPECT_NEAR(times.back() / 7, period_s, 0.25 * period_s);
  }
}

}  // namespace
}  // namespace rxsim
