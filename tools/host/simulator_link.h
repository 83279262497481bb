// SPDX-License-Identifier: MIT
// One simulator child process as a host sees it: started with
// pipes, answered "open" with checked texts, driven by command lines, and
// drained by a thread of its own into a BlockRing.
//
// Independent of any radio library. Commands may be sent from any thread
// (they are serialised here); the reader thread is the ring's only producer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "block_ring.h"
#include "child_process.h"
#include "frame_decoder.h"

namespace rxsim::host {

// What the info message advertises.
struct DeviceDescription {
  std::string name;
  std::vector<double> rates_hz;  // in the order given
  double min_hz = 0.0;
  double max_hz = 0.0;
};

// Reads the name, rates and range out of an info message text; nothing
// when one of them is missing or malformed.
std::optional<DeviceDescription> parse_info(std::string_view text);

// A command line's number: shortest text that reads back as the same
// double, in the simulator's number syntax whatever the locale.
std::string number_text(double value);

class SimulatorLink {
 public:
  // Starts `path`, sends "open", and checks that the info message and then
  // the log message come back, each within `wait_s`. The ring gets
  // `ring_blocks` blocks. On failure: nothing, the child ended and reaped,
  // and `error` says what went wrong and where.
  static std::unique_ptr<SimulatorLink> open(const std::string& path, double wait_s, std::size_t ring_blocks,
                                             std::string& error);

  // Closes the child's input and waits for it to end (killing it if it has
  // not after the wait), then joins the reader: no child, no thread left.
  // Returns the child's exit status. The destructor does the same.
  std::optional<int> close();
  ~SimulatorLink() { close(); }

  SimulatorLink(const SimulatorLink&) = delete;
  SimulatorLink& operator=(const SimulatorLink&) = delete;

  const DeviceDescription& description() const { return description_; }
  BlockRing& ring() { return ring_; }
  std::int64_t pid() const { return child_.pid(); }

  // Writes one command line (the newline is added). False, with the reason,
  // once the child no longer reads; never raises SIGPIPE in the process.
  [[nodiscard]] bool send(std::string_view line, std::string& error);

  // The rate of the blocks that follow, for their stream time.
  void set_rate(double rate_hz) { rate_hz_.store(rate_hz); }

  // The child's exit status once it has ended and been reaped (minus the
  // signal that ended it).
  std::optional<int> exit_status() const;

 private:
  SimulatorLink(std::size_t ring_blocks, double wait_s) : ring_(ring_blocks), wait_s_(wait_s) {}
  bool handshake(std::string& error);
  void drain();  // the reader thread
  // Waits for the child to end, killing it after the wait.
  void reap();

  BlockRing ring_;
  double wait_s_;
  DeviceDescription description_;
  ChildProcess child_;
  PipeHandle output_ = NO_PIPE;  // read by the reader thread only, after the handshake
  std::string path_;
  std::atomic<double> rate_hz_{2400000.0};

  std::mutex input_mutex_;
  PipeHandle input_ = NO_PIPE;  // guarded by input_mutex_

  host::FrameDecoder decoder_;  // the handshake's, then the reader thread's
  std::thread reader_;
};

}  // namespace rxsim::host
