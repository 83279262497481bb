#include "support/sim_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rxsim::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> launch_words() {
  std::vector<std::string> words;
  if (const char* command = std::getenv("RXSIM_COMMAND"); command != nullptr && *command != 0) {
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
  } else {
    words.push_back(RXSIM_BINARY);
  }
  return words;
}

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable or the deadline passes.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool using_custom_launcher() {
  const char* command = std::getenv("RXSIM_COMMAND");
  return command != nullptr && *command != 0;
}

SimProcess::SimProcess(const LaunchOptions& options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);

  if (options.input == Stream::Pipe) {
    make_pipe(in);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  switch (options.output) {
    case Stream::Pipe:
      make_pipe(out);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      break;
    case Stream::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Stream::File:
      posix_spawn_file_actions_addopen(&actions, 1, options.output_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
  }
  switch (options.error) {
    case Stream::Pipe:
      make_pipe(err);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
    case Stream::Closed:
      posix_spawn_file_actions_addclose(&actions, 2);
      break;
    case Stream::File:
      posix_spawn_file_actions_addopen(&actions, 2, options.error_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
  }
  // Nothing of ours but the three streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child must meet a closed pipe with default SIGPIPE handling, or a
  // test of "not killed by SIGPIPE" would pass for code that never handles it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::vector<std::string> words = launch_words();
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  input_fd_ = in[1];
  output_fd_ = out[0];
  error_fd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
}

SimProcess::~SimProcess() {
  close_input();
  close_output();
  if (error_fd_ >= 0) close(error_fd_);
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool SimProcess::send(std::string_view text) {
  if (input_fd_ < 0) return false;
  // The test process must survive a child that stopped reading.
  signal(SIGPIPE, SIG_IGN);
  while (!text.empty()) {
    const ssize_t n = write(input_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void SimProcess::close_input() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

void SimProcess::close_output() {
  if (output_fd_ >= 0) close(output_fd_);
  output_fd_ = -1;
}

std::optional<std::vector<std::uint8_t>> SimProcess::read_exact(std::size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> bytes(n);
  std::size_t have = 0;
  while (have < n) {
    if (output_fd_ < 0 || !readable_by(output_fd_, deadline)) return std::nullopt;
    const ssize_t got = read(output_fd_, bytes.data() + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::optional<Frame> SimProcess::read_frame(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto header = read_exact(8, timeout);
  if (!header || (*header)[0] != 'M' || (*header)[1] != 'S') return std::nullopt;
  Frame frame;
  frame.kind = (*header)[2];
  frame.flags = (*header)[3];
  const std::size_t length = static_cast<std::size_t>((*header)[4]) |
                             static_cast<std::size_t>((*header)[5]) << 8 |
                             static_cast<std::size_t>((*header)[6]) << 16 |
                             static_cast<std::size_t>((*header)[7]) << 24;
  auto payload = read_exact(length, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()) +
                                        milliseconds(1));
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

bool SimProcess::output_quiet_for(milliseconds quiet) {
  if (output_fd_ < 0) return true;
  if (!readable_by(output_fd_, Clock::now() + quiet)) return true;
  std::uint8_t byte;
  return read(output_fd_, &byte, 1) == 0;  // readable only because it ended
}

std::size_t SimProcess::drain_output_for(milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  std::size_t total = 0;
  std::vector<std::uint8_t> sink(1 << 16);
  while (output_fd_ >= 0 && readable_by(output_fd_, deadline)) {
    const ssize_t got = read(output_fd_, sink.data(), sink.size());
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

std::optional<ExitStatus> SimProcess::wait_exit(milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::string SimProcess::error_text(milliseconds timeout, std::string_view until) {
  const auto deadline = Clock::now() + timeout;
  while (error_fd_ >= 0) {
    if (!until.empty() && error_collected_.find(until) != std::string::npos) break;
    if (!readable_by(error_fd_, deadline)) break;
    char chunk[4096];
    const ssize_t got = read(error_fd_, chunk, sizeof chunk);
    if (got <= 0) {
      close(error_fd_);
      error_fd_ = -1;
      break;
    }
    error_collected_.append(chunk, static_cast<std::size_t>(got));
  }
  return error_collected_;
}

}  // namespace rxsim::test
