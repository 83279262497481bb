// SPDX-License-Identifier: MIT
// Text rules for command lines typed at an interactive console, where input
// arrives as UTF-16 in reads of any length rather than as UTF-8 bytes.
//
// Pure functions with no OS types, built on every platform so that the rules
// are tested everywhere; the console backend calls them for each read. Not
// shared between threads: each reader owns its Utf16Decoder.
#pragma once

#include <string>
#include <string_view>

namespace rxsim::platform {

// Ctrl-Z, the console's end-of-input key.
inline constexpr char16_t CONSOLE_END_OF_INPUT = 0x1A;

// The units of one console read without a Ctrl-Z that ends it. A read that
// was Ctrl-Z alone becomes empty, which the reader takes as end of input. A
// Ctrl-Z anywhere else is ordinary text.
std::u16string_view drop_final_ctrl_z(std::u16string_view units);

// Carries a high surrogate that ended one read over to the next, since a
// console may split a surrogate pair between two reads.
struct Utf16Decoder {
  char16_t pending_high = 0;  // 0: nothing waiting
};

// Appends the UTF-8 form of `units` to `out`. A surrogate without its
// partner is written as the three-byte form of its own code point, which no
// UTF-8 validator accepts, so the line that holds it counts as invalid while
// the lines before it stay intact. A high surrogate at the end of `units`
// waits in `decoder` for the next call and writes nothing yet.
void decode_utf16(Utf16Decoder& decoder, std::u16string_view units, std::string& out);

// At the end of input: a high surrogate still waiting is unpaired and is
// written as in decode_utf16.
void finish_utf16(Utf16Decoder& decoder, std::string& out);

}  // namespace rxsim::platform
