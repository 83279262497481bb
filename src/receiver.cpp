#include "receiver.h"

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

void LineSplitter::feed(std::string_view bytes) {
  // Drop the lines already handed out first, so the buffer never grows
  // beyond one unfinished line and one chunk.
  pending_.erase(0, begin_);
  scanned_ -= begin_;
  begin_ = 0;
  pending_.append(bytes);
}

std::optional<std::string> LineSplitter::take_line() {
  const std::size_t newline = pending_.find('\n', scanned_);
  if (newline != std::string::npos) {
    std::size_t end = newline;
    if (end > begin_ && pending_[end - 1] == '\r') --end;
    std::string line = pending_.substr(begin_, end - begin_);
    begin_ = scanned_ = newline + 1;
    return line;
  }
  scanned_ = pending_.size();
  if (!input_ended_ || begin_ == pending_.size()) return std::nullopt;
  std::string line = pending_.substr(begin_);
  begin_ = pending_.size();
  return line;
}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    if (auto line = splitter_.take_line()) return line;
    if (splitter_.input_ended()) return std::nullopt;
    chunk_.resize(READ_CHUNK_BYTES);
    const std::ptrdiff_t got = platform::read_stdin(chunk_);
    if (got < 0) return std::nullopt;
    if (got == 0) {
      splitter_.end_input();
    } else {
      splitter_.feed({reinterpret_cast<const char*>(chunk_.data()), static_cast<std::size_t>(got)});
    }
  }
}

void run_command_loop(const ReceiverShared& shared) {
  LineReader reader;
  while (const std::optional<std::string> line = reader.next_line()) {
    if (!is_valid_utf8(*line)) return;  // no later line is read
    handle_line(*line, shared);
  }
}

}  // namespace rxsim
