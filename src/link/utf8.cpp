// SPDX-License-Identifier: MIT
#include "link/utf8.h"

#include <cstring>

namespace rxsim {

bool is_valid_utf8(std::string_view bytes) {
  Utf8Validator validator;
  validator.feed(bytes);
  return validator.valid();
}

void Utf8Validator::feed(std::string_view bytes) {
  if (!ok_) return;  // once broken, nothing after can mend it
  const std::size_t size = bytes.size();
  for (std::size_t at = 0; at < size;) {
    if (need_ == 0) {
      // Runs of ASCII carry no state: step over them eight bytes at a time.
      std::uint64_t word = 0;
      while (size - at >= sizeof word) {
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
        at += sizeof word;
      }
      if (at == size) break;
    }
    const auto b = static_cast<std::uint8_t>(bytes[at++]);
    if (need_ > 0) {
      if (b < low_ || b > high_) {
        ok_ = false;
        return;
      }
      --need_;
      low_ = 0x80;
      high_ = 0xBF;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) low_ = 0xA0;   // no overlong forms
      if (b == 0xED) high_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) low_ = 0x90;   // no overlong forms
      if (b == 0xF4) high_ = 0x8F;  // nothing above U+10FFFF
    } else {
      ok_ = false;  // a continuation byte without a lead, C0, C1, F5 to FF
      return;
    }
  }
}

}  // namespace rxsim
