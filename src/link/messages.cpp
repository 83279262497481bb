// SPDX-License-Identifier: MIT
// The texts that answer "open". They live apart from write_frame so that
// the hosts can check what they receive against them without linking the
// simulator's output path or its synthesis.
#include <array>
#include <cstdio>
#include <string>

#include "link/frame.h"

namespace rxsim {

namespace {

// The fixed device description. The numbers are kept as the floats the
// description is made of and written as whole numbers.
constexpr std::string_view DEVICE_NAME = "Demo receiver (simulated)";
constexpr std::array<double, 4> DEVICE_RATES_HZ{3200000.0, 2400000.0, 2048000.0, 1024000.0};
constexpr std::array<double, 2> DEVICE_RANGE_HZ{1000000.0, 6000000000.0};

// Fixed-point, no decimals, no sign, no grouping: "3200000".
std::string whole_number(double value) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.0f", value);
  return std::string(text, static_cast<std::size_t>(n));
}

template <std::size_t N>
std::string number_list(const std::array<double, N>& values) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) list += ',';
    list += whole_number(values[i]);
  }
  return list;
}

std::string build_info_message() {
  std::string text = "{\"t\":\"info\",\"name\":\"";
  text += DEVICE_NAME;
  text += "\",\"rates\":[";
  text += number_list(DEVICE_RATES_HZ);
  text += "],\"range\":[";
  text += number_list(DEVICE_RANGE_HZ);
  text += "],\"dc_spike\":false}";
  return text;
}

}  // namespace

std::string_view info_message() {
  static const std::string text = build_info_message();
  return text;
}

std::string_view log_message() { return R"({"t":"log","text":"demo receiver ready"})"; }

}  // namespace rxsim
