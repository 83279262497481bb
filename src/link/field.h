// SPDX-License-Identifier: MIT
// The command field reader: pulls one field out of a command line by a plain
// text search (the line is not parsed as JSON), and the number and boolean
// rules every command uses.
//
// Pure functions of their arguments; called by the command loop.
#pragma once

#include <optional>
#include <string_view>

namespace rxsim {

// The raw text of field `key` in `line`: a view into `line`, or nothing.
//
// Only the leftmost occurrence of "key" (with its quotes) counts. It must be
// followed, after optional whitespace, by a colon, or the field is absent.
// After the colon and more whitespace, a value in double quotes runs to the
// next double quote (no escapes, nothing trimmed; no closing quote: absent).
// Any other value runs to the first ',' or '}' or the end of the line and is
// trimmed of whitespace; it is present even when empty. Whitespace means the
// 25 Unicode White_Space code points, decoded from UTF-8.
std::optional<std::string_view> find_field(std::string_view line, std::string_view key);

// A number field: the whole text must be a decimal floating-point number
// (optional sign; digits with at most one point and at least one digit;
// optional exponent of any length) or inf, infinity or nan in any case.
// Correctly rounded, ties to even; out-of-range values become infinity or
// zero of their sign. Absent or not matching: nothing.
std::optional<double> parse_number(std::optional<std::string_view> text);

// A boolean field: true exactly when present and the text is "true".
bool parse_boolean(std::optional<std::string_view> text);

// True for the Unicode White_Space code points.
bool is_white_space(char32_t code_point);

}  // namespace rxsim
