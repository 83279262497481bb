#include "link/frame.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/platform.h"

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

void encode_fixed32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

bool write_frame(OutputChannel& channel, FrameKind kind, std::uint8_t flags,
                 std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header{FRAME_MARKER_0, FRAME_MARKER_1,
                                                      static_cast<std::uint8_t>(kind), flags};
  encode_fixed32(header.data() + 4, static_cast<std::uint32_t>(payload.size()));

  // Held until the flush is done, so that frames of different threads never
  // mix on the stream.
  std::lock_guard<std::mutex> guard(channel.mutex);
  if (!platform::write_stdout(header)) return false;
  if (!platform::write_stdout(payload)) return false;
  return platform::flush_stdout();
}

std::string_view info_message() {
  static const std::string text = build_info_message();
  return text;
}

std::string_view log_message() { return R"({"t":"log","text":"demo receiver ready"})"; }

}  // namespace rxsim
