// SPDX-License-Identifier: MIT
// Fuzzes the line splitter and the UTF-8 check.
//
// The input is fed in pieces whose sizes come from the input itself, to a
// splitter whose line cap also comes from the input; the lines that come out
// must rebuild the input exactly, lines over the cap must come out dropped,
// and the UTF-8 checks, whole and in pieces, must agree with an independent
// decoder written from the byte-range table of well-formed sequences.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/field.h"
#include "link/utf8.h"
#include "receiver.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Well-formed UTF-8 byte sequences, as ranges per position.
bool reference_valid_utf8(const std::string& s) {
  struct Row {
    unsigned char lo[4], hi[4];
    int n;
  };
  static const Row rows[] = {
      {{0x00}, {0x7F}, 1},
      {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
      {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
      {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
      {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
      {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
      {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
  };
  std::size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (const Row& row : rows) {
      if (i + static_cast<std::size_t>(row.n) > s.size()) continue;
      bool ok = true;
      for (int k = 0; k < row.n && ok; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        ok = b >= row.lo[k] && b <= row.hi[k];
      }
      if (ok) {
        i += static_cast<std::size_t>(row.n);
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cap = size == 0 ? 1 : 1 + data[0] % 64;

  rxsim::LineSplitter splitter(cap);
  std::vector<rxsim::InputLine> lines;
  std::size_t at = 0;
  std::size_t piece = 1;
  while (at < input.size()) {
    const std::size_t n = std::min(piece, input.size() - at);
    splitter.feed(std::string_view(input).substr(at, n));
    at += n;
    piece = 1 + static_cast<unsigned char>(input[at - 1]) % 17;
    while (auto line = splitter.take_line()) lines.push_back(*line);
  }
  splitter.end_input();
  while (auto line = splitter.take_line()) lines.push_back(*line);

  // The expected lines, from a plain split on "\n": each with its bytes
  // before the "\n", and the text without one "\r" at the end.
  std::vector<std::string> raw;
  std::size_t start = 0;
  for (std::size_t k = 0; k < input.size(); ++k) {
    if (input[k] != '\n') continue;
    raw.push_back(input.substr(start, k - start));
    start = k + 1;
  }
  const bool last_unterminated = start < input.size();
  if (last_unterminated) raw.push_back(input.substr(start));
  if (lines.size() != raw.size()) fail("lines do not rebuild the input");
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const bool too_long = raw[k].size() > cap;
    if (lines[k].too_long != too_long) fail("cap applied wrongly");
    std::string text = too_long ? std::string() : raw[k];
    const bool terminated = k + 1 < raw.size() || !last_unterminated;
    if (terminated && !text.empty() && text.back() == '\r') text.pop_back();
    if (lines[k].text != text) fail("lines do not rebuild the input");
    if (lines[k].valid_utf8 != reference_valid_utf8(raw[k])) fail("streamed UTF-8 check disagrees");
    if (rxsim::is_valid_utf8(raw[k]) != reference_valid_utf8(raw[k])) fail("UTF-8 check disagrees");
  }
  if (rxsim::is_valid_utf8(input) != reference_valid_utf8(input)) fail("UTF-8 check disagrees");
  return 0;
}
