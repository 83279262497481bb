// SPDX-License-Identifier: MIT
#include "platform/console_text.h"

namespace rxsim::platform {

namespace {

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Encodes any code point up to U+10FFFF the UTF-8 way; a lone surrogate
// comes out as ED A0..BF xx, a sequence that UTF-8 forbids.
void append_code_point(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string_view drop_final_ctrl_z(std::u16string_view units) {
  if (!units.empty() && units.back() == CONSOLE_END_OF_INPUT) units.remove_suffix(1);
  return units;
}

void decode_utf16(Utf16Decoder& decoder, std::u16string_view units, std::string& out) {
  for (const char16_t unit : units) {
    if (decoder.pending_high != 0) {
      const char32_t high = decoder.pending_high;
      decoder.pending_high = 0;
      if (is_low_surrogate(unit)) {
        append_code_point(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
        continue;
      }
      append_code_point(high, out);  // unpaired
    }
    if (is_high_surrogate(unit)) {
      decoder.pending_high = unit;
    } else {
      append_code_point(unit, out);  // a lone low surrogate included
    }
  }
}

void finish_utf16(Utf16Decoder& decoder, std::string& out) {
  if (decoder.pending_high == 0) return;
  append_code_point(decoder.pending_high, out);
  decoder.pending_high = 0;
}

}  // namespace rxsim::platform
