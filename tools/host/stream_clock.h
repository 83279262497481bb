// SPDX-License-Identifier: MIT
// The stream time of the simulator's blocks, as the host stamps them.
//
// The simulator advances its stream time by one block period per block, at
// the rate that block was made at. The clock counts blocks since the rate
// last changed instead of summing periods, so that a stamp after a week is
// as exact as the first. Used by the thread that drains one simulator; not
// shared between threads.
#pragma once

#include <cstdint>

namespace rxsim::host {

class StreamClock {
 public:
  // The stream time of the next block's first sample, in nanoseconds, for a
  // block made at `rate_hz`; counts that block.
  // REQUIRES: rate_hz finite and positive.
  std::int64_t next_block_ns(double rate_hz);

 private:
  // A block's time from the blocks since the rate last changed.
  double segment_time_ns() const;

  double segment_start_ns_ = 0.0;     // stream time where the rate last changed
  std::uint64_t segment_blocks_ = 0;  // blocks since then, all at rate_hz_
  double rate_hz_ = 0.0;
};

}  // namespace rxsim::host
