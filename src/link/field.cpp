// SPDX-License-Identifier: MIT
#include "link/field.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace rxsim {

namespace {

// One decoded code point and its length in bytes. Bytes that do not start a
// well-formed sequence decode as a one-byte non-whitespace unit, so that the
// reader never fails on arbitrary input.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

constexpr char32_t NOT_A_CHARACTER = 0xFFFFFFFF;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {NOT_A_CHARACTER, 1};
  }
  if (text.size() - pos < length) return {NOT_A_CHARACTER, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[pos + k]);
    if (!is_continuation(byte)) return {NOT_A_CHARACTER, 1};
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {NOT_A_CHARACTER, 1};
  }
  return {value, length};
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (!is_white_space(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

// Length of `text` without trailing whitespace. Scans forwards, because
// UTF-8 is only reliably decoded in that direction.
std::size_t trimmed_end(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    if (!is_white_space(d.code_point)) end = pos;
  }
  return end;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[k]) return false;
  }
  return true;
}

// The shape of a decimal number, checked before conversion so that nothing a
// general-purpose converter would also take (hex, "nan(...)", spaces) slips
// through.
struct DecimalShape {
  bool valid = false;
  // Power of ten of the leading significant digit, saturated: used only to
  // tell overflow from underflow when the value is out of range.
  std::int64_t magnitude = 0;
};

constexpr std::int64_t SATURATION = std::int64_t{1} << 40;

std::int64_t saturate(std::int64_t value) {
  return value > SATURATION ? SATURATION : (value < -SATURATION ? -SATURATION : value);
}

DecimalShape decimal_shape(std::string_view text) {
  DecimalShape shape;
  std::size_t pos = 0;
  std::size_t digits = 0;
  bool seen_point = false;
  bool seen_significant = false;
  std::int64_t integer_significant_digits = 0;  // from the first non-zero digit
  std::int64_t fraction_leading_zeros = 0;
  while (pos < text.size() && (is_digit(text[pos]) || (text[pos] == '.' && !seen_point))) {
    const char c = text[pos];
    if (c == '.') {
      seen_point = true;
    } else {
      ++digits;
      if (!seen_point) {
        if (seen_significant || c != '0') {
          seen_significant = true;
          integer_significant_digits = saturate(integer_significant_digits + 1);
        }
      } else if (!seen_significant) {
        if (c == '0') {
          fraction_leading_zeros = saturate(fraction_leading_zeros + 1);
        } else {
          seen_significant = true;
        }
      }
    }
    ++pos;
  }
  const std::int64_t leading_position =
      integer_significant_digits > 0 ? integer_significant_digits : -fraction_leading_zeros;
  if (digits == 0) return shape;
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
    }
    const std::size_t exponent_start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      exponent = saturate(exponent * 10 + (text[pos] - '0'));
      ++pos;
    }
    if (pos == exponent_start) return shape;
    if (negative) exponent = -exponent;
  }
  if (pos != text.size()) return shape;
  shape.valid = true;
  shape.magnitude = saturate(leading_position + exponent);
  return shape;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<std::string_view> find_field(std::string_view line, std::string_view key) {
  std::string quoted_key;
  quoted_key.reserve(key.size() + 2);
  quoted_key += '"';
  quoted_key += key;
  quoted_key += '"';

  const std::size_t found = line.find(quoted_key);
  if (found == std::string_view::npos) return std::nullopt;

  // Only the first occurrence counts, even when it is not followed by a colon.
  std::size_t pos = skip_white_space(line, found + quoted_key.size());
  if (pos >= line.size() || line[pos] != ':') return std::nullopt;
  pos = skip_white_space(line, pos + 1);

  if (pos < line.size() && line[pos] == '"') {
    const std::size_t close = line.find('"', pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return line.substr(pos + 1, close - (pos + 1));
  }

  const std::size_t stop = line.find_first_of(",}", pos);
  std::string_view value = line.substr(pos, stop == std::string_view::npos ? line.npos : stop - pos);
  // Leading whitespace is already skipped; trim the end.
  return value.substr(0, trimmed_end(value));
}

std::optional<double> parse_number(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  std::string_view text = *field;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }

  double magnitude = 0.0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    const DecimalShape shape = decimal_shape(text);
    if (!shape.valid) return std::nullopt;
    const auto result =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // The converter gives no value here; a leading digit at a large power
      // of ten overflowed, anything else underflowed.
      magnitude = shape.magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -magnitude : magnitude;
}

bool parse_boolean(std::optional<std::string_view> field) { return field && *field == "true"; }

}  // namespace rxsim
