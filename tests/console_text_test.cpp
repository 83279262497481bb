// SPDX-License-Identifier: MIT
#include "platform/console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/utf8.h"

namespace rxsim::platform {
namespace {

// Decodes a sequence of console reads and ends the input, as the reader does.
std::string decode_reads(const std::vector<std::u16string>& reads) {
  Utf16Decoder decoder;
  std::string out;
  for (const std::u16string& units : reads) decode_utf16(decoder, units, out);
  finish_utf16(decoder, out);
  return out;
}

TEST(ConsoleText, ConvertsToUtf8AcrossReads) {
  const struct {
    std::vector<std::u16string> reads;
    std::string utf8;
  } cases[] = {
      {{u"{\"t\":\"open\"}\r\n"}, "{\"t\":\"open\"}\r\n"},
      {{u"\u00E9\u20AC\uFFFF"}, "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {{u"\U0001F600\U0010FFFF"}, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // A pair split between two reads is still one character.
      {{u"a\xD83D", u"\xDE00\r\n"}, "a\xF0\x9F\x98\x80\r\n"},
      {{u"\xD83D", u"", u"\xDE00"}, "\xF0\x9F\x98\x80"},
      {{std::u16string(u"\0x", 2)}, std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    const std::string got = decode_reads(c.reads);
    EXPECT_EQ(got, c.utf8);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(ConsoleText, UnpairedSurrogateMakesOnlyItsOwnLineInvalid) {
  const std::vector<std::vector<std::u16string>> cases = {
      {u"ok\r\nx\xD800y\r\n"},       // high followed by a plain unit
      {u"ok\r\nx\xDC00\r\n"},        // low without a high
      {u"ok\r\n\xD83D", u"\xD83D"},  // high after high, then the input ends
      {u"ok\r\nx\xD83D"},            // high at the end of input
      {u"ok\r\nx\xD83D", u"\r\n"},   // high at the end of a read, no low follows
  };
  for (const auto& reads : cases) {
    const std::string got = decode_reads(reads);
    const std::size_t line_end = got.find('\n') + 1;
    EXPECT_EQ(got.substr(0, line_end), "ok\r\n");
    EXPECT_FALSE(is_valid_utf8(got.substr(line_end))) << got;
  }
  // A high surrogate waits for the next read rather than failing early.
  Utf16Decoder decoder;
  std::string out;
  decode_utf16(decoder, u"\xD83D", out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(decoder.pending_high, 0xD83D);
}

TEST(ConsoleText, OnlyACtrlZThatEndsTheReadIsDropped) {
  const struct {
    std::u16string read, kept;
  } cases[] = {
      {u"\x1A", u""},  // Ctrl-Z alone: end of input
      {u"abc\x1A", u"abc"},
      {u"\x1A\x1A", u"\x1A"},
      {u"a\x1A" u"b\r\n", u"a\x1A" u"b\r\n"},
      {u"abc\r\n", u"abc\r\n"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_final_ctrl_z(c.read), c.kept);
}

}  // namespace
}  // namespace rxsim::platform
