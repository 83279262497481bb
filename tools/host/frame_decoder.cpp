// SPDX-License-Identifier: MIT
#include "frame_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "sim/synth.h"

namespace rxsim::host {

namespace {

static_assert(IQ_PAYLOAD_BYTES == BLOCK_BYTES);

std::string hex_byte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

std::string kind_name(std::uint8_t kind) {
  if (kind < 0x20 || kind >= 0x7F) return hex_byte(kind);
  std::string name(3, '\'');
  name[1] = static_cast<char>(kind);
  return name;
}

// A short printable excerpt of a JSON payload for an error message.
std::string excerpt(std::span<const std::uint8_t> payload) {
  constexpr std::size_t LIMIT = 60;
  std::string text;
  for (std::size_t k = 0; k < payload.size() && k < LIMIT; ++k) {
    const std::uint8_t b = payload[k];
    if (b >= 0x20 && b < 0x7F) {
      text += static_cast<char>(b);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      text += esc;
    }
  }
  if (payload.size() > LIMIT) text += "...";
  return text;
}

bool same_text(std::span<const std::uint8_t> payload, std::string_view text) {
  return payload.size() == text.size() &&
         std::equal(payload.begin(), payload.end(), reinterpret_cast<const std::uint8_t*>(text.data()));
}

}  // namespace

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (!error_.empty()) return;
  if (begin_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool FrameDecoder::fail(std::string message) {
  error_ = "frame " + std::to_string(frames_) + " at byte " + std::to_string(offset_) + ": " + message;
  return false;
}

DecodeStatus FrameDecoder::next(DecodedFrame& frame) {
  if (!error_.empty()) return DecodeStatus::Error;
  const std::size_t available = buffer_.size() - begin_;
  if (available < FRAME_HEADER_BYTES) return DecodeStatus::NeedMore;
  const std::uint8_t* h = buffer_.data() + begin_;

  if (h[0] != FRAME_MARKER_0 || h[1] != FRAME_MARKER_1) {
    fail("bad marker " + hex_byte(h[0]) + " " + hex_byte(h[1]) + ", expected 0x4D 0x53 (\"MS\")");
    return DecodeStatus::Error;
  }
  const std::uint8_t kind = h[2];
  const std::uint8_t flags = h[3];
  const std::uint32_t length = static_cast<std::uint32_t>(h[4]) | static_cast<std::uint32_t>(h[5]) << 8 |
                               static_cast<std::uint32_t>(h[6]) << 16 |
                               static_cast<std::uint32_t>(h[7]) << 24;
  const std::size_t info_bytes = info_message().size();
  const std::size_t log_bytes = log_message().size();
  if (kind == static_cast<std::uint8_t>(FrameKind::Iq)) {
    if (flags != IQ_FLAGS) {
      fail("flags " + hex_byte(flags) + " with kind 'I', expected " + hex_byte(IQ_FLAGS));
      return DecodeStatus::Error;
    }
    if (length != IQ_PAYLOAD_BYTES) {
      fail("length " + std::to_string(length) + " with kind 'I', expected " +
           std::to_string(IQ_PAYLOAD_BYTES));
      return DecodeStatus::Error;
    }
  } else if (kind == static_cast<std::uint8_t>(FrameKind::Json)) {
    if (flags != JSON_FLAGS) {
      fail("flags " + hex_byte(flags) + " with kind 'J', expected " + hex_byte(JSON_FLAGS));
      return DecodeStatus::Error;
    }
    if (length != info_bytes && length != log_bytes) {
      fail("length " + std::to_string(length) + " with kind 'J', expected " + std::to_string(info_bytes) +
           " (info) or " + std::to_string(log_bytes) + " (log)");
      return DecodeStatus::Error;
    }
  } else {
    fail("unknown kind " + kind_name(kind) + ", expected 'J' or 'I'");
    return DecodeStatus::Error;
  }

  if (available - FRAME_HEADER_BYTES < length) return DecodeStatus::NeedMore;
  const std::span<const std::uint8_t> payload(h + FRAME_HEADER_BYTES, length);
  frame.kind = static_cast<FrameKind>(kind);
  frame.payload = payload;
  frame.index = frames_;
  frame.offset = offset_;

  if (frame.kind == FrameKind::Json) {
    // Only "open" writes JSON, always the info message and then the log
    // message, from one thread: they alternate, info first.
    if (same_text(payload, info_message())) {
      if (log_due_) {
        fail("info message where the log message was due");
        return DecodeStatus::Error;
      }
      frame.message = JsonMessage::Info;
      log_due_ = true;
    } else if (same_text(payload, log_message())) {
      if (!log_due_) {
        fail("log message without an info message before it");
        return DecodeStatus::Error;
      }
      frame.message = JsonMessage::Log;
      log_due_ = false;
    } else {
      fail("JSON text is neither the info nor the log message: \"" + excerpt(payload) + "\"");
      return DecodeStatus::Error;
    }
  }

  begin_ += FRAME_HEADER_BYTES + length;
  offset_ += FRAME_HEADER_BYTES + length;
  ++frames_;
  return DecodeStatus::Frame;
}

bool FrameDecoder::finish() {
  if (!error_.empty()) return false;
  const std::size_t rest = buffer_.size() - begin_;
  if (rest == 0) return true;
  if (rest < FRAME_HEADER_BYTES) {
    return fail("stream ends inside the header: " + std::to_string(rest) + " of " +
                std::to_string(FRAME_HEADER_BYTES) + " bytes");
  }
  const std::uint8_t* h = buffer_.data() + begin_;
  const std::uint32_t length = static_cast<std::uint32_t>(h[4]) | static_cast<std::uint32_t>(h[5]) << 8 |
                               static_cast<std::uint32_t>(h[6]) << 16 |
                               static_cast<std::uint32_t>(h[7]) << 24;
  return fail("stream ends inside the payload: " + std::to_string(rest - FRAME_HEADER_BYTES) + " of " +
              std::to_string(length) + " bytes");
}

}  // namespace rxsim::host
