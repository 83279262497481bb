// Receiver control: the commands that change the shared receiver state and
// the command loop that reads them from standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads standard input line by line until it ends, a read fails or a line is
// not valid UTF-8, handling each line in order.
void run_command_loop(const ReceiverShared& shared);

// Splits a byte stream into lines: up to and including "\n", without the
// "\n" and one "\r" before it. A last line without "\n" is still a line.
// Holds at most the unfinished line and the bytes fed after it.
class LineSplitter {
 public:
  void feed(std::string_view bytes);
  // No more bytes will come: the unfinished rest becomes the last line.
  void end_input() { input_ended_ = true; }
  bool input_ended() const { return input_ended_; }
  // The next whole line, or nothing until more is fed (or, after
  // end_input, when every line has been taken).
  std::optional<std::string> take_line();

 private:
  std::string pending_;      // bytes not yet handed out, from begin_
  std::size_t begin_ = 0;    // start of the next line in pending_
  std::size_t scanned_ = 0;  // pending_ up to here holds no "\n" after begin_
  bool input_ended_ = false;
};

// Reads standard input line by line.
class LineReader {
 public:
  // The next line, or nothing at end of input or on a read error (the bytes
  // of an unfinished line are then dropped).
  std::optional<std::string> next_line();

 private:
  LineSplitter splitter_;
  std::vector<std::uint8_t> chunk_;  // read buffer
};

}  // namespace rxsim
