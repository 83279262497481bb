// SPDX-License-Identifier: MIT
#include "link/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "link/utf8.h"

namespace rxsim {
namespace {

using std::nullopt;
using std::optional;
using std::string;

struct FieldCase {
  string line;
  string key;
  optional<string> expected;
};

TEST(FindField, FollowsTheSearchRules) {
  const string nbsp = "\xC2\xA0";
  const string ideographic_space = "\xE3\x80\x80";
  const FieldCase cases[] = {
      {R"({"t":"open"})", "t", "open"},
      {R"({ "t" : "open" })", "t", "open"},
      {R"({"t":"rate","hz": 2048000 })", "hz", "2048000"},
      {R"({"hz":2048000)", "hz", "2048000"},
      {R"({"hz":"2048000"})", "hz", "2048000"},
      {R"({"hz":})", "hz", ""},
      {R"({"hz":)", "hz", ""},
      {R"({"hz":   ,"x":1})", "hz", ""},
      {R"({"hz"})", "hz", nullopt},
      {R"({"hz" 5})", "hz", nullopt},
      {R"({"t":"open)", "t", nullopt},
      {R"({"t":""})", "t", ""},
      {R"({"T":"open"})", "t", nullopt},
      {R"({"t":"set","id":"v","v":5})", "v", nullopt},
      {R"({"x":{"hz":5}})", "hz", "5"},
      {R"({"hz":1e6,"hz":2e6})", "hz", "1e6"},
      {R"({"t":"set","id":"scene","v":"a, b }"})", "v", "a, b }"},
      {R"({"k":"a\"b"})", "k", "a\\"},
      {R"({"vga":3})", "v", nullopt},
      {"{\"hz\":5" + nbsp + ",\"x\":1}", "hz", "5"},
      {"{\"hz\"" + nbsp + ":" + ideographic_space + "5}", "hz", "5"},
      {"{\"hz\":\t\v\f\r5 \x0B}", "hz", "5"},
      // U+200B ZERO WIDTH SPACE is not white space, so it stays in the value.
      {"{\"hz\":5\xE2\x80\x8B}", "hz", "5\xE2\x80\x8B"},
      // Whitespace is not trimmed inside quotes.
      {R"({"on":"true "})", "on", "true "},
      {"", "t", nullopt},
      {R"({"t")", "t", nullopt},
  };
  for (const FieldCase& c : cases) {
    const auto got = find_field(c.line, c.key);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(string(*got), *c.expected) << c.line;
      // A present result is a view into the line itself.
      EXPECT_GE(got->data(), c.line.data());
      EXPECT_LE(got->data() + got->size(), c.line.data() + c.line.size());
    }
  }
}

TEST(FindField, EveryWhiteSpaceCodePointIsTrimmed) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                            0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(std::size(white), 25u);
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0x2060, 0xFEFF, 0x180E}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(ParseNumber, AcceptsTheDecimalSyntaxOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    string text;
    optional<double> value;
  } cases[] = {
      {"2048000", 2048000.0},
      {"2.048e6", 2048000.0},
      {"+433.92E6", 433920000.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"Infinity", inf},
      {"-inf", -inf},
      {"iNF", inf},
      {"+INFINITY", inf},
      {"1e-400", 0.0},
      {"0e999999999999999999999999", 0.0},
      {"1e+0000000000000000000000000000000000003", 1000.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // tie between two floats: to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", inf},  // rounds past the largest float
      {"0." + string(400, '0') + "1e400", 0.1},
      {string(400, '0') + "1e-400", 0.0},  // leading zeros do not make it large
      {"100e6x", nullopt},
      {"0x10", nullopt},
      {"1e", nullopt},
      {"e5", nullopt},
      {"+", nullopt},
      {"-", nullopt},
      {"", nullopt},
      {".", nullopt},
      {"1.2.3", nullopt},
      {" 5", nullopt},
      {"5 ", nullopt},
      {"1,000", nullopt},
      {"1_000", nullopt},
      {"1e+", nullopt},
      {"nan(1)", nullopt},
      {"infin", nullopt},
      {"++5", nullopt},
      {"\xD9\xA5", nullopt},  // ARABIC-INDIC DIGIT FIVE
      {"fast", nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_number(std::string_view(c.text));
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
    }
  }
  EXPECT_FALSE(parse_number(nullopt));
  for (const char* text : {"NaN", "nan", "-nan", "+NAN"}) {
    const auto got = parse_number(std::string_view(text));
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
  EXPECT_TRUE(std::signbit(*parse_number(std::string_view("-0"))));
  EXPECT_TRUE(std::signbit(*parse_number(std::string_view("-1e-999"))));
}

TEST(ParseBoolean, OnlyLowerCaseTrue) {
  EXPECT_TRUE(parse_boolean(std::string_view("true")));
  for (const char* text : {"", "True", "TRUE", "1", "yes", "false", "true ", " true"}) {
    EXPECT_FALSE(parse_boolean(std::string_view(text))) << text;
  }
  EXPECT_FALSE(parse_boolean(nullopt));
}

TEST(Utf8, RejectsEveryMalformedClass) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain {\"t\":\"open\"} \r\x01"));
  EXPECT_TRUE(is_valid_utf8("\xC2\xA0 \xE3\x80\x80 \xF0\x9F\x93\xBB \xF4\x8F\xBF\xBF \xED\x9F\xBF"));
  const char* invalid[] = {
      "\x80",              // lone continuation
      "\xC0\xAF",          // overlong two-byte form
      "\xC1\xBF",          // overlong two-byte form
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xF0\x80\x80\xAF",  // overlong four-byte form
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead byte
      "\xFF",              // never valid
      "\xE3\x80",          // truncated sequence
      "abc\xC2",           // truncated at the end
      "\xC2\x41",          // continuation missing
  };
  for (const char* text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << text;
}

}  // namespace
}  // namespace rxsim
