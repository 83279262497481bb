// SPDX-License-Identifier: MIT
#include "convert.h"

namespace rxsim::tcp {

void convert_to_u8(const std::uint8_t* in, std::size_t values, std::uint8_t* out) {
  // floor(v / 256) is the high byte read as signed, and adding 128 to a
  // signed byte flips its top bit. The high byte is the second of each
  // pair, whatever the host's byte order, since the stream is little-endian
  // by definition. Byte loads and an exclusive or: the compiler turns the
  // loop into vector shuffles.
  for (std::size_t k = 0; k < values; ++k) out[k] = static_cast<std::uint8_t>(in[2 * k + 1] ^ 0x80u);
}

}  // namespace rxsim::tcp
