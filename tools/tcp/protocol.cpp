// SPDX-License-Identifier: MIT
#include "protocol.h"

#include <algorithm>

namespace rxsim::tcp {

namespace {

void put_u32_be(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_u32_be(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

}  // namespace

std::array<std::uint8_t, HEADER_BYTES> encode_header(std::uint32_t tuner_type, std::uint32_t gain_count) {
  std::array<std::uint8_t, HEADER_BYTES> header{'R', 'T', 'L', '0'};
  put_u32_be(header.data() + 4, tuner_type);
  put_u32_be(header.data() + 8, gain_count);
  return header;
}

std::optional<RawCommand> CommandDecoder::next(std::span<const std::uint8_t>& bytes) {
  const std::uint8_t* command = nullptr;
  if (held_ == 0 && bytes.size() >= COMMAND_BYTES) {
    // The usual case: a whole command in place, nothing to copy.
    command = bytes.data();
    bytes = bytes.subspan(COMMAND_BYTES);
  } else {
    const std::size_t take = std::min(COMMAND_BYTES - held_, bytes.size());
    std::copy_n(bytes.begin(), take, partial_.begin() + static_cast<std::ptrdiff_t>(held_));
    held_ += take;
    bytes = bytes.subspan(take);
    if (held_ < COMMAND_BYTES) return std::nullopt;
    held_ = 0;
    command = partial_.data();
  }
  return RawCommand{command[0], get_u32_be(command + 1)};
}

}  // namespace rxsim::tcp
