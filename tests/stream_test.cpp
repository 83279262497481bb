// SPDX-License-Identifier: MIT
#include "sim/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rxsim {
namespace {

TEST(PaceAfterBlock, DecidesFromTheAbsoluteSchedule) {
  const double period = 32768.0 / 2048000.0;  // 16 ms
  const struct {
    double schedule, elapsed, period;
    PaceAction action;
  } cases[] = {
      {0.0, 0.001, period, PaceAction::Sleep},      // on time: sleep the rest
      {1.0, 1.016, period, PaceAction::GoOn},       // exactly due: no sleep
      {1.0, 1.5, period, PaceAction::GoOn},         // late: catch up back to back
      {1.0, 2.016, period, PaceAction::GoOn},       // exactly one second late
      {1.0, 2.5, period, PaceAction::Reset},        // beyond a second: drop the backlog
      {0.0, 5.0, -period, PaceAction::Reset},       // negative rate never sleeps
      {0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), PaceAction::GoOn},
      {0.0, 0.0, std::numeric_limits<double>::infinity(), PaceAction::Unsleepable},
      {0.0, 0.0, 0x1p64, PaceAction::Unsleepable},
      {0.0, 0.0, 0x1p64 - 4096.0, PaceAction::Sleep},
  };
  for (const auto& c : cases) {
    const PaceStep step = pace_after_block(c.schedule, c.elapsed, c.period);
    EXPECT_EQ(step.action, c.action) << c.schedule << " " << c.elapsed << " " << c.period;
    if (!std::isnan(c.period)) {
      EXPECT_EQ(step.schedule_s, c.schedule + c.period);
    }
  }
  const PaceStep step = pace_after_block(0.0, 0.001, period);
  EXPECT_EQ(step.sleep.secs, 0u);
  EXPECT_EQ(step.sleep.nanos, 15000000u);
}

TEST(DurationFromSeconds, RoundsToTheNearestNanosecondTiesToEven) {
  const struct {
    double seconds;
    std::uint64_t secs;
    std::uint32_t nanos;
  } cases[] = {
      {0.02, 0, 20000000},
      {1.5, 1, 500000000},
      {0x1p-10, 0, 976562},          // exactly 976562.5 ns: tie to even, down
      {0x3p-10, 0, 2929688},         // exactly 2929687.5 ns: tie to even, up
      {0x1p-31, 0, 0},               // 0.4657 ns
      {0x1.8p-30, 0, 1},             // 1.397 ns
      {32768.0, 32768, 0},
      {0x1p63, 0x8000000000000000ULL, 0},
      {1e-300, 0, 0},
  };
  for (const auto& c : cases) {
    const auto d = duration_from_seconds(c.seconds);
    ASSERT_TRUE(d) << c.seconds;
    EXPECT_EQ(d->secs, c.secs) << c.seconds;
    EXPECT_EQ(d->nanos, c.nanos) << c.seconds;
  }
  EXPECT_FALSE(duration_from_seconds(0x1p64));
  EXPECT_FALSE(duration_from_seconds(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(duration_from_seconds(std::nan("")));
}

TEST(SleepFor, NeverReturnsEarly) {
  for (std::uint32_t nanos : {1u, 1000u, 250000u, 1500000u}) {
    const std::int64_t before = platform::monotonic_ns();
    platform::sleep_for({0, nanos});
    EXPECT_GE(platform::monotonic_ns() - before, static_cast<std::int64_t>(nanos));
  }
  platform::sleep_for({});  // only yields
}

}  // namespace
}  // namespace rxsim
