// SPDX-License-Identifier: MIT
#include "stream_clock.h"

#include <cmath>

#include "block_ring.h"

namespace rxsim::host {

namespace {

// Nanoseconds of one block times the rate in hertz.
constexpr double BLOCK_NS_HZ = static_cast<double>(RING_BLOCK_SAMPLES) * 1e9;

}  // namespace

double StreamClock::segment_time_ns() const {
  // Two roundings however many blocks have passed: under a nanosecond
  // after years, where a running sum loses one rounding per block.
  return segment_start_ns_ + static_cast<double>(segment_blocks_) * BLOCK_NS_HZ / rate_hz_;
}

std::int64_t StreamClock::next_block_ns(double rate_hz) {
  if (rate_hz != rate_hz_) {
    if (segment_blocks_ > 0) segment_start_ns_ = segment_time_ns();
    segment_blocks_ = 0;
    rate_hz_ = rate_hz;
  }
  const double time_ns = segment_time_ns();
  ++segment_blocks_;
  return std::llround(time_ns);
}

}  // namespace rxsim::host
