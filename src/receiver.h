// SPDX-License-Identifier: MIT
// Receiver control: the commands that change the shared receiver state and
// the command loop that reads them from standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/field.h"
#include "link/utf8.h"
#include "platform/platform.h"
#include "receiver_state.h"

namespace rxsim {

// What a command asks of the loop beyond its change to the settings.
enum class CommandAction {
  None,
  Open,            // send the device description and start a stream
  UnknownControl,  // report the "set" control id on standard error
};

struct CommandOutcome {
  CommandAction action = CommandAction::None;
  std::string_view control_id;  // for UnknownControl: the raw id, a view into the line
};

// Applies one command line to the settings and the running flag. Unknown
// commands and unusable fields are handled silently by their fallbacks.
// REQUIRES: the settings lock is held.
CommandOutcome apply_command(std::string_view line, ReceiverSettings& settings, RunningFlag& running);

// Handles one line completely under the settings lock: applies it, and for
// "open" writes the info and log frames and starts a stream thread; for an
// unknown "set" control writes the diagnostic line.
void handle_line(std::string_view line, const ReceiverShared& shared);

// The longest line that is kept, in bytes before its "\n". A longer line is
// dropped as it arrives, so that a host that never sends a newline cannot
// make the process grow without bound; it then counts as a line that matches
// no command. Long enough for any scene text a host really sends.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

// One line of input.
struct InputLine {
  std::string text;        // without "\n" and one "\r" before it; empty when too long
  bool too_long = false;   // more than the cap: its bytes were dropped
  bool valid_utf8 = true;  // checked over all of its bytes, dropped ones included
};

// Splits a byte stream into lines: up to and including "\n", without the
// "\n" and one "\r" before it. A last line without "\n" is still a line.
// Holds at most the unfinished line, up to max_line_bytes; the bytes fed are
// looked at in place, not copied.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = MAX_LINE_BYTES) : max_line_bytes_(max_line_bytes) {}
  // REQUIRES: every line fed before has been taken, and `bytes` stays valid
  // until take_line returns nothing.
  void feed(std::string_view bytes) { fed_ = bytes; }
  // No more bytes will come: the unfinished rest becomes the last line.
  void end_input() { input_ended_ = true; }
  bool input_ended() const { return input_ended_; }
  // The next whole line, or nothing until more is fed (or, after
  // end_input, when every line has been taken).
  std::optional<InputLine> take_line();

 private:
  void absorb(std::string_view piece);

  std::size_t max_line_bytes_;
  std::string_view fed_;         // bytes fed and not yet looked at
  std::string line_;             // the unfinished line, unless too long
  bool line_started_ = false;    // some bytes of the unfinished line have come
  bool line_too_long_ = false;
  Utf8Validator line_utf8_;
  bool input_ended_ = false;
};

// Reads input line by line, from standard input unless told otherwise.
class LineReader {
 public:
  // Fills the buffer like platform::read_stdin: a count, 0 at the end, -1 on
  // an error.
  using ReadFunction = std::function<std::ptrdiff_t(std::span<std::uint8_t>)>;

  explicit LineReader(ReadFunction read = platform::read_stdin, std::size_t max_line_bytes = MAX_LINE_BYTES)
      : read_(std::move(read)), splitter_(max_line_bytes) {}
  // The next line, or nothing at end of input or on a read error (the bytes
  // of an unfinished line are then dropped).
  std::optional<InputLine> next_line();

 private:
  ReadFunction read_;
  LineSplitter splitter_;
  std::vector<std::uint8_t> chunk_;  // read buffer
};

// Reads lines until the input ends, a read fails or a line is not valid
// UTF-8, handling each line in order.
void run_command_loop(const ReceiverShared& shared, LineReader& reader);
void run_command_loop(const ReceiverShared& shared);  // from standard input

}  // namespace rxsim
