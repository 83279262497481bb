// SPDX-License-Identifier: MIT
#include "stream_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace rxsim::host {
namespace {

// A week of blocks at 2.4 MHz ends exactly on the week: 44296875 blocks of
// 32768 samples are 604800 s. Summing the periods block by block drifts by
// a fifth of a millisecond over the same span.
TEST(StreamClock, AWeekOfBlocksStaysExactToTheNanosecond) {
  StreamClock clock;
  constexpr std::uint64_t WEEK_BLOCKS = 44296875;
  for (std::uint64_t n = 0; n < WEEK_BLOCKS; ++n) {
    const std::int64_t ns = clock.next_block_ns(2400000.0);
    if (n % 30001 == 0) {
      // Every third block starts on a whole nanosecond: 3 x 32768 samples
      // at 2.4 MHz are 40.96 ms. Blocks 30001 apart sample all three.
      ASSERT_EQ(ns, std::llround(static_cast<double>(n) * 40960000.0 / 3.0)) << "block " << n;
    }
  }
  EXPECT_EQ(clock.next_block_ns(2400000.0), std::int64_t{604800} * 1000000000);
}

// Each block keeps the periods of the blocks before it, whatever rate they
// had.
TEST(StreamClock, RateChangesStartFromWhereTheLastBlockEnded) {
  struct Run {
    double rate_hz;
    int blocks;
    std::int64_t block_ns;  // exact period
  };
  const Run runs[] = {
      {2048000.0, 5, 16000000}, {3200000.0, 4, 10240000}, {1024000.0, 3, 32000000}, {2048000.0, 2, 16000000}};
  StreamClock clock;
  std::int64_t expected_ns = 0;
  for (const Run& run : runs) {
    for (int k = 0; k < run.blocks; ++k) {
      EXPECT_EQ(clock.next_block_ns(run.rate_hz), expected_ns) << run.rate_hz << " block " << k;
      expected_ns += run.block_ns;
    }
  }
}

}  // namespace
}  // namespace rxsim::host
