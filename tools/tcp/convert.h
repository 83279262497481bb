// SPDX-License-Identifier: MIT
// The 8-bit samples an rtl_tcp client reads, made from the simulator's
// 16-bit ones. Pure; called by the session's sending thread, the tests and
// the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rxsim::tcp {

// Converts `values` int16 values (I and Q alike, little-endian as the
// simulator sends them) into unsigned bytes:
//
//   u8 = floor(v / 256) + 128      (v >> 8 with an arithmetic shift, + 128)
//
// which is the high byte of v with its top bit flipped. It maps −32768…32767
// onto 0…255 symmetrically about 127.5: v and −1 − v give x and 255 − x, and
// the simulator's ±32767 give 255 and 0.
// REQUIRES: `in` holds 2 * values bytes, `out` room for `values` bytes.
void convert_to_u8(const std::uint8_t* in, std::size_t values, std::uint8_t* out);

// One value, the definition above written out.
constexpr std::uint8_t to_u8(std::int16_t v) { return static_cast<std::uint8_t>((v >> 8) + 128); }

}  // namespace rxsim::tcp
