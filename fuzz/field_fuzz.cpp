// SPDX-License-Identifier: MIT
// Fuzzes the field reader and the number and boolean rules against
// invariants that hold for every input.
//
// Input: one byte choosing the key, then the command line.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "link/field.h"

namespace {

constexpr std::string_view KEYS[] = {"t", "hz", "v", "on", "id", "", "\"", ":"};

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "invariant broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

bool same_number(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

bool is_word(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) lower.erase(0, 1);
  return lower == "inf" || lower == "infinity" || lower == "nan";
}

void check_number(std::string_view text) {
  const auto value = rxsim::parse_number(text);
  if (!value) return;
  // The accepted alphabet: digits, one point, sign, exponent letter, or a word.
  if (!is_word(text)) {
    for (char c : text) {
      if (!std::strchr("0123456789.+-eE", c)) fail("number with a foreign character", text);
    }
    // Correct rounding: glibc's strtod in the C locale is correctly rounded,
    // and gives infinity or zero of the sign beyond the range.
    const std::string copy(text);
    const double reference = std::strtod(copy.c_str(), nullptr);
    if (!same_number(*value, reference)) fail("number differs from the correctly rounded value", text);
  }
  // A number's shortest round-trip text reads back as the same number.
  char printed[64];
  if (std::isnan(*value)) {
    std::snprintf(printed, sizeof printed, "nan");
  } else if (std::isinf(*value)) {
    std::snprintf(printed, sizeof printed, "%sinf", *value < 0 ? "-" : "");
  } else {
    std::snprintf(printed, sizeof printed, "%.17g", *value);
  }
  const auto again = rxsim::parse_number(std::string_view(printed));
  if (!again || !same_number(*again, *value)) fail("number does not re-parse to itself", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view key = KEYS[data[0] % std::size(KEYS)];
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view view = line;

  const auto field = rxsim::find_field(view, key);
  if (field) {
    // A present result is a sub-range of the line.
    if (field->data() < view.data() || field->data() + field->size() > view.data() + view.size()) {
      fail("field outside the line", view);
    }
    // It can only be found where the quoted key occurs.
    if (view.find("\"" + std::string(key) + "\"") == std::string_view::npos) fail("field without its key", view);
    const bool quoted = field->data() > view.data() && field->data()[-1] == '"';
    if (!quoted && field->find_first_of(",}") != std::string_view::npos) fail("bare value runs past its end", view);
    if (quoted && field->find('"') != std::string_view::npos) fail("quoted value holds a quote", view);
  }
  if (rxsim::parse_boolean(field) != (field && *field == "true")) fail("boolean rule", view);
  check_number(view);
  if (field) check_number(*field);
  return 0;
}
