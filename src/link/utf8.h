// SPDX-License-Identifier: MIT
// The UTF-8 check of the host link: the simulator reads no command line past
// one that is not well-formed UTF-8, so every host checks the texts it puts
// into a command with this same check before sending them.
//
// Pure functions and a small value type; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace rxsim {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view bytes);

// The same check on bytes that arrive in pieces: a sequence may be split
// between two feeds. Keeps a few bytes of state, never the bytes themselves.
class Utf8Validator {
 public:
  void feed(std::string_view bytes);
  // True when everything fed so far is well-formed UTF-8 that ends on a
  // whole character.
  bool valid() const { return ok_ && need_ == 0; }
  void reset() { *this = Utf8Validator(); }

 private:
  bool ok_ = true;
  std::uint8_t need_ = 0;     // continuation bytes still expected
  std::uint8_t low_ = 0x80;   // range of the next continuation byte; the first
  std::uint8_t high_ = 0xBF;  // one is narrower after E0, ED, F0 and F4
};

}  // namespace rxsim
