// SPDX-License-Identifier: MIT
#include "simulator_link.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "child_process.h"

namespace rxsim::soapy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK_BYTES = 1 << 18;

Clock::time_point deadline_after(double seconds) {
  const double capped = std::isfinite(seconds) && seconds > 0 && seconds < 1e6 ? seconds : 1e6;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string status_text(std::optional<int> status) {
  if (!status) return "exit status unknown";
  if (*status < 0) return "ended by signal " + std::to_string(-*status);
  return "exit status " + std::to_string(*status);
}

// The raw text between `open` and `close` after `key`, or nothing.
std::optional<std::string_view> between(std::string_view text, std::string_view key, char close) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + key.size();
  const std::size_t end = text.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(begin, end - begin);
}

std::optional<std::vector<double>> number_list(std::string_view list) {
  std::vector<double> values;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
    values.push_back(value);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return values;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the
// application: the signal is blocked in this thread for the write, and one
// it raised is taken back before the mask is restored.
bool write_without_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const bool ok = host::write_all(fd, text);
  const int saved_errno = errno;
  if (!ok && saved_errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved_errno;
  return ok;
}

}  // namespace

std::optional<DeviceDescription> parse_info(std::string_view text) {
  DeviceDescription description;
  const auto name = between(text, "\"name\":\"", '"');
  const auto rates = between(text, "\"rates\":[", ']');
  const auto range = between(text, "\"range\":[", ']');
  if (!name || !rates || !range) return std::nullopt;
  auto rate_values = number_list(*rates);
  auto range_values = number_list(*range);
  if (!rate_values || rate_values->empty() || !range_values || range_values->size() != 2) return std::nullopt;
  description.name = std::string(*name);
  description.rates_hz = std::move(*rate_values);
  description.min_hz = (*range_values)[0];
  description.max_hz = (*range_values)[1];
  return description;
}

std::string number_text(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::unique_ptr<SimulatorLink> SimulatorLink::open(const std::string& path, double wait_s,
                                                   std::size_t ring_blocks, std::string& error) {
  std::unique_ptr<SimulatorLink> link(new SimulatorLink(ring_blocks, wait_s));
  link->path_ = path;
  // Its diagnostics (an unknown control) go to the application's standard
  // error. It ends when its input closes, also when the application is
  // interrupted: a Ctrl+C meant for the application does not reach it.
  const host::ChildSetup setup{
      {host::ChildStream::Pipe, {}}, {host::ChildStream::Pipe, {}}, {host::ChildStream::Inherit, {}}, true};
  host::Child child;
  std::string spawn_error;
  if (!host::spawn_child({path}, setup, child, spawn_error)) {
    error = "cannot start the simulator '" + path + "'" +
            (path.find('/') == std::string::npos ? " (searched in PATH)" : "") + ": " + spawn_error;
    return nullptr;
  }
  link->pid_ = child.pid;
  link->input_ = child.input;
  link->output_ = child.output;
  if (!link->handshake(error)) {
    // The destructor ends and reaps the child; the reader was never started.
    kill(link->pid_, SIGKILL);
    host::close_fd(link->input_);
    host::close_fd(link->output_);
    link->reap();
    return nullptr;
  }
  link->reader_ = std::thread([raw = link.get()] { raw->drain(); });
  return link;
}

bool SimulatorLink::handshake(std::string& error) {
  const std::string where = "the simulator '" + path_ + "'";
  // A child that ends at once may close its input before "open" gets
  // there; its output, read to the end below, then tells more.
  std::string send_error;
  if (!send("{\"t\":\"open\"}", send_error)) send_error = "; cannot send \"open\": " + send_error;
  std::vector<std::uint8_t> chunk(READ_CHUNK_BYTES);
  int answers = 0;
  while (answers < 2) {
    host::DecodedFrame frame;
    const host::DecodeStatus status = decoder_.next(frame);
    if (status == host::DecodeStatus::Error) {
      error = "invalid answer to \"open\" from " + where + ": " + decoder_.error();
      return false;
    }
    if (status == host::DecodeStatus::Frame) {
      const bool expected =
          frame.kind == FrameKind::Json &&
          frame.message == (answers == 0 ? host::JsonMessage::Info : host::JsonMessage::Log);
      if (!expected) {
        error = "invalid answer to \"open\" from " + where + ": frame " + std::to_string(frame.index) +
                " is " + (frame.kind == FrameKind::Iq ? "an I/Q block" : "a JSON message") +
                ", expected the " + (answers == 0 ? "info" : "log") + " message";
        return false;
      }
      if (answers == 0) {
        const std::string_view text(reinterpret_cast<const char*>(frame.payload.data()),
                                    frame.payload.size());
        auto description = parse_info(text);
        if (!description) {
          error = "unreadable info message from " + where;
          return false;
        }
        description_ = std::move(*description);
      }
      ++answers;
      continue;
    }
    const auto deadline = deadline_after(wait_s_);
    pollfd p{output_, POLLIN, 0};
    int rc = 0;
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      rc = poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000))));
    } while ((rc < 0 && errno == EINTR) || (rc == 0 && Clock::now() < deadline));
    if (rc == 0) {
      error = "no answer to \"open\" from " + where + " within " + seconds_text(wait_s_) + " s";
      return false;
    }
    const ssize_t n = rc < 0 ? -1 : read(output_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? std::string("reading its output: ") + std::strerror(errno)
                                       : std::string("its output ended");
      host::close_fd(output_);
      host::close_fd(input_);
      reap();
      error = where + " ended before answering \"open\" (" + reason + ", " + status_text(exit_status()) +
              ")" + send_error;
      return false;
    }
    decoder_.feed({chunk.data(), static_cast<std::size_t>(n)});
  }
  return true;
}

bool SimulatorLink::send(std::string_view line, std::string& error) {
  std::lock_guard<std::mutex> guard(input_mutex_);
  if (input_ < 0) {
    error = "its input is closed";
    return false;
  }
  std::string text(line);
  text += '\n';
  if (!write_without_sigpipe(input_, text)) {
    error = std::string("writing its input: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void SimulatorLink::drain() {
  std::vector<std::uint8_t> chunk(READ_CHUNK_BYTES);
  double stream_ns = 0.0;
  std::string reason;
  for (;;) {
    host::DecodedFrame frame;
    const host::DecodeStatus status = decoder_.next(frame);
    if (status == host::DecodeStatus::Error) {
      reason = "invalid frame stream from the simulator: " + decoder_.error();
      break;
    }
    if (status == host::DecodeStatus::Frame) {
      if (frame.kind == FrameKind::Json) {
        reason = "invalid frame stream from the simulator: a JSON message after \"open\" was answered";
        break;
      }
      const double rate_hz = rate_hz_.load();
      std::memcpy(ring_.begin_fill(), frame.payload.data(), RING_BLOCK_BYTES);
      ring_.commit_fill(std::llround(stream_ns), rate_hz);
      stream_ns += static_cast<double>(RING_BLOCK_SAMPLES) * 1e9 / rate_hz;
      continue;
    }
    const ssize_t n = read(output_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::string("reading the simulator's output: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      reason = decoder_.finish() ? "the simulator's output ended" : decoder_.error();
      break;
    }
    decoder_.feed({chunk.data(), static_cast<std::size_t>(n)});
  }
  // After a fault the child is no use; end it rather than wait for it.
  if (reason.rfind("the simulator's output ended", 0) != 0) {
    std::lock_guard<std::mutex> guard(state_mutex_);
    if (!reaped_) kill(pid_, SIGKILL);
  }
  host::close_fd(output_);
  reap();
  ring_.end(reason + " (" + path_ + ", " + status_text(exit_status()) + ")");
}

void SimulatorLink::reap() {
  std::optional<int> status = host::reap_child(pid_, deadline_after(wait_s_));
  if (!status) {
    kill(pid_, SIGKILL);
    status = host::reap_child(pid_, deadline_after(wait_s_));
  }
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    reaped_ = true;
    status_ = status;
  }
  reaped_cv_.notify_all();
}

std::optional<int> SimulatorLink::exit_status() const {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return status_;
}

std::optional<int> SimulatorLink::close() {
  {
    std::lock_guard<std::mutex> guard(input_mutex_);
    host::close_fd(input_);
  }
  if (reader_.joinable()) {
    // The simulator ends when its input closes; its output then ends and the
    // reader reaps it. One that does not end within the wait is killed.
    std::unique_lock<std::mutex> lock(state_mutex_);
    if (!reaped_cv_.wait_until(lock, deadline_after(wait_s_), [this] { return reaped_; }))
      kill(pid_, SIGKILL);
    lock.unlock();
    reader_.join();
  }
  return exit_status();
}

}  // namespace rxsim::soapy
