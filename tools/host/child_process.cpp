// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace rxsim::host {

namespace {

// Our end and the child's end of one stream's pipe.
struct Ends {
  int ours = -1;
  int theirs = -1;
};

// Adds the file action for child descriptor `fd`; opens a pipe when asked.
bool connect(posix_spawn_file_actions_t& actions, int fd, const ChildStreamSetup& setup, Ends& ends,
             std::string& error) {
  switch (setup.mode) {
    case ChildStream::Pipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
      }
      // The child reads its input from the pipe and writes its output to it.
      ends = fd == 0 ? Ends{fds[1], fds[0]} : Ends{fds[0], fds[1]};
      posix_spawn_file_actions_adddup2(&actions, ends.theirs, fd);
      return true;
    }
    case ChildStream::Inherit:
      return true;
    case ChildStream::Closed:
      posix_spawn_file_actions_addclose(&actions, fd);
      return true;
    case ChildStream::File:
      posix_spawn_file_actions_addopen(&actions, fd, setup.path.c_str(),
                                       fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
      return true;
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool spawn_child(const std::vector<std::string>& command, const ChildSetup& setup, Child& child,
                 std::string& error) {
  if (command.empty()) {
    error = "no command to start";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Ends ends[3];
  const ChildStreamSetup* streams[3] = {&setup.input, &setup.output, &setup.error};
  bool ok = true;
  for (int fd = 0; fd < 3 && ok; ++fd) ok = connect(actions, fd, *streams[fd], ends[fd], error);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (setup.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  if (ok) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), environ);
    if (rc != 0) {
      error = std::strerror(rc);
      ok = false;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  for (Ends& e : ends) {
    close_fd(e.theirs);
    if (!ok) close_fd(e.ours);
  }
  if (!ok) return false;
  child.input = ends[0].ours;
  child.output = ends[1].ours;
  child.error = ends[2].ours;
  return true;
}

std::optional<int> reap_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace rxsim::host
