// SPDX-License-Identifier: MIT
#include "receiver.h"

#include <algorithm>
#include <cstdint>

#include "link/field.h"
#include "platform/platform.h"
#include "sim/stream.h"

namespace rxsim {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = std::size_t{64} * 1024;

void apply_set(std::string_view line, ReceiverSettings& settings, CommandOutcome& outcome) {
  const std::string_view id = find_field(line, "id").value_or("");
  if (id == "lna") {
    if (const auto v = parse_number(find_field(line, "v"))) settings.lna_db = *v;
  } else if (id == "vga") {
    if (const auto v = parse_number(find_field(line, "v"))) settings.vga_db = *v;
  } else if (id == "amp") {
    settings.amp_on = parse_boolean(find_field(line, "v"));
  } else if (id == "scene") {
    // Absent means "all"; a present empty text is kept as it is.
    settings.scene = std::string(find_field(line, "v").value_or("all"));
  } else {
    outcome = {CommandAction::UnknownControl, id};
  }
}

}  // namespace

ReceiverShared make_receiver_shared() {
  ReceiverShared shared;
  shared.output = std::make_shared<OutputChannel>();
  shared.settings = std::make_shared<SettingsCell>();
  shared.running = std::make_shared<RunningFlag>(false);
  return shared;
}

CommandOutcome apply_command(std::string_view line, ReceiverSettings& settings, RunningFlag& running) {
  CommandOutcome outcome;
  const std::string_view name = find_field(line, "t").value_or("");
  if (name == "open") {
    outcome.action = CommandAction::Open;
  } else if (name == "rate") {
    if (const auto hz = parse_number(find_field(line, "hz"))) settings.rate_hz = *hz;
  } else if (name == "tune") {
    if (const auto hz = parse_number(find_field(line, "hz"))) settings.center_hz = *hz;
  } else if (name == "ppm") {
    settings.ppm = parse_number(find_field(line, "v")).value_or(0.0);
  } else if (name == "agc") {
    settings.agc_on = parse_boolean(find_field(line, "on"));
  } else if (name == "set") {
    apply_set(line, settings, outcome);
  } else if (name == "start") {
    running.store(true);
  } else if (name == "stop") {
    running.store(false);
  }
  return outcome;
}

void write_diagnostic(std::string_view text) {
  if (!platform::write_stderr(text)) platform::exit_process(EXIT_ABNORMAL);
}

void handle_line(std::string_view line, const ReceiverShared& shared) {
  // Every effect of the line, frames and thread start included, happens
  // under the settings lock, so streams only ever see whole commands.
  std::lock_guard<std::mutex> guard(shared.settings->lock);
  const CommandOutcome outcome = apply_command(line, shared.settings->values, *shared.running);
  switch (outcome.action) {
    case CommandAction::None:
      break;
    case CommandAction::Open:
      // The host sees a failed write as a broken stream; the loop goes on.
      (void)write_frame(*shared.output, FrameKind::Json, JSON_FLAGS, as_bytes(info_message()));
      (void)write_frame(*shared.output, FrameKind::Json, JSON_FLAGS, as_bytes(log_message()));
      start_stream_thread(shared);
      break;
    case CommandAction::UnknownControl: {
      std::string text = "unknown control ";
      text += outcome.control_id;
      text += '\n';
      write_diagnostic(text);
      break;
    }
  }
}

void LineSplitter::absorb(std::string_view piece) {
  if (piece.empty()) return;
  line_started_ = true;
  line_utf8_.feed(piece);
  if (line_too_long_) return;
  const std::size_t needed = line_.size() + piece.size();
  if (needed > max_line_bytes_) {
    // From here on the line's bytes are only checked, never kept.
    line_too_long_ = true;
    std::string().swap(line_);
    return;
  }
  if (needed > line_.capacity()) {
    // Doubling from a power of two reaches the cap exactly, so the buffer
    // never outgrows it, and a copy while growing never holds more than it.
    std::size_t capacity = std::max<std::size_t>(line_.capacity(), 4096);
    while (capacity < needed) capacity *= 2;
    line_.reserve(std::min(capacity, max_line_bytes_));
  }
  line_.append(piece);
}

std::optional<InputLine> LineSplitter::take_line() {
  const std::size_t newline = fed_.find('\n');
  if (newline == std::string_view::npos) {
    absorb(fed_);
    fed_ = {};
    if (!input_ended_ || !line_started_) return std::nullopt;
  } else if (!line_started_ && newline <= max_line_bytes_) {
    // The whole line is in the fed bytes: no need to gather it.
    line_.assign(fed_.substr(0, newline));
    line_started_ = true;
    line_utf8_.feed(line_);
    fed_.remove_prefix(newline + 1);
  } else {
    absorb(fed_.substr(0, newline));
    fed_.remove_prefix(newline + 1);
  }
  InputLine line;
  line.too_long = line_too_long_;
  line.valid_utf8 = line_utf8_.valid();
  if (!line_too_long_) {
    if (newline != std::string_view::npos && !line_.empty() && line_.back() == '\r') line_.pop_back();
    line.text = std::move(line_);
  }
  line_ = std::string();
  line_started_ = false;
  line_too_long_ = false;
  line_utf8_.reset();
  return line;
}

std::optional<InputLine> LineReader::next_line() {
  for (;;) {
    if (auto line = splitter_.take_line()) return line;
    if (splitter_.input_ended()) return std::nullopt;
    chunk_.resize(READ_CHUNK_BYTES);
    const std::ptrdiff_t got = read_(chunk_);
    if (got < 0) return std::nullopt;
    if (got == 0) {
      splitter_.end_input();
    } else {
      splitter_.feed({reinterpret_cast<const char*>(chunk_.data()), static_cast<std::size_t>(got)});
    }
  }
}

void run_command_loop(const ReceiverShared& shared, LineReader& reader) {
  while (const std::optional<InputLine> line = reader.next_line()) {
    if (!line->valid_utf8) return;  // no later line is read
    if (line->too_long) continue;   // matches no command
    handle_line(line->text, shared);
  }
}

void run_command_loop(const ReceiverShared& shared) {
  LineReader reader;
  run_command_loop(shared, reader);
}

}  // namespace rxsim
