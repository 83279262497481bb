// SPDX-License-Identifier: MIT
// The rtl_tcp wire format: the header a server sends once a client has
// connected, and the fixed-size commands a client sends to tune it. Pure
// byte handling, no sockets; the session (session.h) and the fuzz target
// call it from one thread per decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rxsim::tcp {

// Header, sent once on connect, every number big-endian:
//   magic "RTL0" (4) | tuner type, u32 (4) | number of tuner gains, u32 (4)
inline constexpr std::size_t HEADER_BYTES = 4 + 4 + 4;

std::array<std::uint8_t, HEADER_BYTES> encode_header(std::uint32_t tuner_type, std::uint32_t gain_count);

// Command, from the client:
//   code (1) | parameter, u32 big-endian (4)
inline constexpr std::size_t COMMAND_BYTES = 1 + 4;

// The command codes, with their wire bytes as values. A code outside this
// list is still decoded (see RawCommand) and then ignored.
enum class Command : std::uint8_t {
  Frequency = 0x01,            // centre frequency, Hz
  SampleRate = 0x02,           // Hz
  GainMode = 0x03,             // 0 automatic tuner gain, otherwise manual
  Gain = 0x04,                 // tuner gain, tenths of a dB (signed)
  FrequencyCorrection = 0x05,  // ppm (signed)
  IfGain = 0x06,               // stage (high 16 bits) and gain (low 16 bits)
  TestMode = 0x07,
  RtlAgc = 0x08,  // the demodulator's digital AGC: 0 off, otherwise on
  DirectSampling = 0x09,
  OffsetTuning = 0x0a,
  RtlXtal = 0x0b,    // the demodulator's crystal, Hz
  TunerXtal = 0x0c,  // the tuner's crystal, Hz
  GainByIndex = 0x0d,
  BiasTee = 0x0e,
};

// One command as it came, whatever its code.
struct RawCommand {
  std::uint8_t code = 0;
  std::uint32_t parameter = 0;

  Command command() const { return static_cast<Command>(code); }
  // The parameter of the commands that carry a signed number.
  std::int32_t signed_parameter() const { return static_cast<std::int32_t>(parameter); }
  bool operator==(const RawCommand&) const = default;
};

// Reassembles commands from a byte stream that arrives in pieces of any
// size: a command split across reads is completed by the next ones. Holds at
// most one unfinished command.
class CommandDecoder {
 public:
  // Takes bytes from the front of `bytes` until a command is complete and
  // returns it; returns nothing once `bytes` is used up, keeping a partial
  // command for the next call. `bytes` is advanced past what was taken.
  std::optional<RawCommand> next(std::span<const std::uint8_t>& bytes);

  // Bytes of an unfinished command held, 0 to COMMAND_BYTES - 1.
  std::size_t pending_bytes() const { return held_; }

 private:
  std::array<std::uint8_t, COMMAND_BYTES> partial_{};
  std::size_t held_ = 0;
};

}  // namespace rxsim::tcp
