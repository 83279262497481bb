// SPDX-License-Identifier: MIT
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "convert.h"

namespace rxsim::tcp {
namespace {

TEST(Header, IsMagicThenBigEndianTypeAndCount) {
  const auto header = encode_header(5, 29);
  const std::uint8_t expected[HEADER_BYTES] = {'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29};
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()),
            std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
  EXPECT_EQ(encode_header(0x01020304, 0xa0b0c0d0)[4], 0x01);
  EXPECT_EQ(encode_header(0x01020304, 0xa0b0c0d0)[11], 0xd0);
}

// Four commands, then the first half of a fifth.
const std::vector<std::uint8_t> STREAM = {
    0x01, 0x19, 0xdd, 0x18, 0x00,  // frequency 433920000
    0x04, 0xff, 0xff, 0xff, 0xf6,  // gain -10 tenths
    0x7f, 0x00, 0x00, 0x00, 0x01,  // an unknown code, decoded all the same
    0x02, 0x00, 0x03, 0xd0, 0x90,  // rate 250000
    0x05, 0x00, 0x00,
};
const std::vector<RawCommand> COMMANDS = {
    {0x01, 433920000}, {0x04, 0xfffffff6}, {0x7f, 1}, {0x02, 250000}};

// However the bytes are cut into reads, the same commands come out, each
// once, and the unfinished one is held.
TEST(CommandDecoder, ReassemblesCommandsSplitAnywhere) {
  for (std::size_t piece = 1; piece <= STREAM.size(); ++piece) {
    CommandDecoder decoder;
    std::vector<RawCommand> got;
    for (std::size_t at = 0; at < STREAM.size(); at += piece) {
      std::span<const std::uint8_t> bytes(STREAM.data() + at, std::min(piece, STREAM.size() - at));
      while (const auto command = decoder.next(bytes)) got.push_back(*command);
      EXPECT_TRUE(bytes.empty());
    }
    EXPECT_EQ(got, COMMANDS) << "pieces of " << piece;
    EXPECT_EQ(decoder.pending_bytes(), 3u);
  }
  EXPECT_EQ(COMMANDS[1].signed_parameter(), -10);
  EXPECT_EQ(COMMANDS[0].command(), Command::Frequency);
}

TEST(Convert, IsFloorOverTwoHundredFiftySixPlusHalfTheRange) {
  struct Case {
    std::int16_t v;
    std::uint8_t u8;
  };
  for (const Case& c : {Case{-32768, 0}, {-32767, 0}, {-257, 126}, {-256, 127}, {-1, 127}, {0, 128},
                        {255, 128}, {256, 129}, {32767, 255}}) {
    EXPECT_EQ(to_u8(c.v), c.u8) << c.v;
  }
  // Every value, through the fast loop, against the definition; and the
  // symmetry about 127.5.
  std::vector<std::uint8_t> in(std::size_t{2} * 65536);
  for (int v = -32768; v <= 32767; ++v) {
    const auto value = static_cast<std::int16_t>(v);
    const std::uint16_t bits = static_cast<std::uint16_t>(value);
    in[2 * (v + 32768)] = static_cast<std::uint8_t>(bits);  // little-endian, whatever the host
    in[2 * (v + 32768) + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  std::vector<std::uint8_t> out(65536);
  convert_to_u8(in.data(), out.size(), out.data());
  for (int v = -32768; v <= 32767; ++v) {
    ASSERT_EQ(out[v + 32768], to_u8(static_cast<std::int16_t>(v))) << v;
    ASSERT_EQ(out[v + 32768] + out[-1 - v + 32768], 255) << v;
  }
}

}  // namespace
}  // namespace rxsim::tcp
