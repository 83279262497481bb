// SPDX-License-Identifier: MIT
// Starting the simulator (or any command) as a child process connected
// through pipes, the way a host does, and reaping it with a deadline.
//
// POSIX only; used by the host-side tools, the end-to-end tests and the
// streaming measurements. Call from one thread per child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rxsim::host {

// What one standard stream of the child is connected to.
enum class ChildStream {
  Pipe,     // a pipe whose other end the parent keeps
  Inherit,  // the parent's own stream
  Closed,   // nothing: the child starts with the descriptor closed
  File,     // a file opened for the child (output streams: created, truncated)
};

struct ChildStreamSetup {
  ChildStream mode = ChildStream::Pipe;
  std::string path;  // with ChildStream::File
};

struct ChildSetup {
  ChildStreamSetup input;
  ChildStreamSetup output;
  ChildStreamSetup error;
  // A process group of its own, so that a terminal's Ctrl+C reaches the host
  // alone and the host decides when the child ends.
  bool own_process_group = false;
};

// A started child and the parent's ends of its pipes (-1 where the stream
// is not a pipe). The descriptors are close-on-exec.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int error = -1;
};

// Starts `command` (searched in PATH) with its streams as `setup` says.
// Nothing else of the parent's reaches it: every other descriptor is
// closed, no signal is blocked, and SIGPIPE has its default action, so that
// a child which mishandles a closed pipe shows it. On failure returns false
// with the system's reason in `error`, nothing left open.
[[nodiscard]] bool spawn_child(const std::vector<std::string>& command, const ChildSetup& setup,
                               Child& child, std::string& error);

// The child's exit status once it has ended (minus the signal that ended
// it), or nothing if it is still running at `deadline`.
std::optional<int> reap_child(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Writes all of `text` to a child's pipe, retrying interrupted and partial
// writes; false once the child no longer reads (errno tells why). REQUIRES:
// SIGPIPE ignored, so that a closed pipe is an error rather than a signal.
[[nodiscard]] bool write_all(int fd, std::string_view text);

// Closes a descriptor if open and marks it closed.
void close_fd(int& fd);

}  // namespace rxsim::host
