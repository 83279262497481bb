// SPDX-License-Identifier: MIT
// Output frames: the only thing ever written to standard output.
//
// A frame is an 8-byte header and a payload:
//
//   offset 0  'M' 'S'   marker
//   offset 2  kind      FrameKind byte
//   offset 3  flags     0 with Json, 1 with Iq
//   offset 4  length    payload bytes, uint32 little-endian
//
// followed directly by `length` payload bytes. No separators, no trailer.
// write_frame may be called from any thread; frames never interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace rxsim {

enum class FrameKind : std::uint8_t { Json = 'J', Iq = 'I' };

inline constexpr std::uint8_t FRAME_MARKER_0 = 'M';
inline constexpr std::uint8_t FRAME_MARKER_1 = 'S';
inline constexpr std::size_t FRAME_HEADER_BYTES = 2 + 1 + 1 + 4;  // marker, kind, flags, length
inline constexpr std::uint8_t JSON_FLAGS = 0;
inline constexpr std::uint8_t IQ_FLAGS = 1;

// The process's standard output. `mutex` is held by write_frame for a whole
// frame: header, payload and flush. It is taken after the settings lock when
// both are held, never before.
struct OutputChannel {
  std::mutex mutex;
};

// Writes one whole frame and flushes it. The payload is read in place, not
// copied, and may be reused as soon as the call returns. Returns true when
// header, payload and flush all succeeded. After false the stream is no
// longer at a frame boundary; the channel stays usable. Blocks while the
// host is not reading. REQUIRES: payload shorter than 2^32 bytes (a longer
// one is refused with false, nothing written).
[[nodiscard]] bool write_frame(OutputChannel& channel, FrameKind kind, std::uint8_t flags,
                               std::span<const std::uint8_t> payload);

// The two JSON messages that answer "open", built from the fixed device
// description. Both are constant texts without a trailing newline.
std::string_view info_message();  // 135 bytes
std::string_view log_message();   // 40 bytes

// Convenience for JSON payloads.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace rxsim
