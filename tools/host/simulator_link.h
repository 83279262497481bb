// SPDX-License-Identifier: MIT
// One simulator child process as a host sees it: started with
// pipes, answered "open" with checked texts, driven by command lines, and
// drained by a thread of its own into a BlockRing, each block stamped with
// its place in the simulator's stream time.
//
// Independent of any radio library. Commands may be sent from any thread
// (they are serialised here); the reader thread is the ring's only producer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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

// The simulator sleeps a whole block period between blocks and sees neither
// a new rate nor "stop" before it wakes: a rate below MIN_RATE_HZ would keep
// it deaf for longer than LONGEST_BLOCK_PERIOD_S, and one of 0 ends its
// stream for good. 16384 Hz.
inline constexpr double LONGEST_BLOCK_PERIOD_S = 2.0;
inline constexpr double MIN_RATE_HZ = static_cast<double>(RING_BLOCK_SAMPLES) / LONGEST_BLOCK_PERIOD_S;

// True for a rate a host may ask for: finite and at least MIN_RATE_HZ.
// Otherwise false, with the reason in `error`.
[[nodiscard]] bool check_rate(double rate_hz, std::string& error);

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
  // A host that reads the stream time sends "start", "stop" and "rate"
  // through the calls below instead, which keep it; one that needs no time
  // stamps (the network server) may send them here.
  [[nodiscard]] bool send(std::string_view line, std::string& error);

  // Stream control, from any thread, one call at a time. Each returns false,
  // with the reason, when a command cannot be sent (or, for set_rate, the
  // rate fails check_rate and nothing is sent).
  //
  // start(): blocks from now on. What was queued before the last stop, and
  // a block the simulator still had under way then, is dropped, and so is a
  // gap not yet reported: a reader gets fresh blocks, whose stamps jump over
  // the dropped ones. No-op while running.
  [[nodiscard]] bool start(std::string& error);
  // stop(): no blocks after the one under way. No-op while stopped.
  [[nodiscard]] bool stop(std::string& error);
  // set_rate(): the rate of the blocks that follow. While running, the
  // stream is stopped, the block under way is let arrive at the old rate,
  // and the stream restarts at the new one, nothing dropped: every block is
  // stamped with the periods of the blocks before it. Takes a settling time
  // (50 ms or more) while running or soon after a stop.
  [[nodiscard]] bool set_rate(double rate_hz, std::string& error);
  bool running() const;

  // The child's exit status once it has ended and been reaped (minus the
  // signal that ended it).
  std::optional<int> exit_status() const;

 private:
  SimulatorLink(std::size_t ring_blocks, double wait_s) : ring_(ring_blocks), wait_s_(wait_s) {}
  bool handshake(std::string& error);
  void drain();  // the reader thread
  // Waits for the child to end, killing it after the wait.
  void reap();

  // REQUIRES: control_mutex_ held.
  bool send_start(std::string& error);
  bool send_stop(std::string& error);
  // Waits until a block the simulator had under way at the last stop has
  // arrived, however long it may take to make one.
  void settle();

  // The reader thread notes when each block arrives, so that settle() knows
  // how long the simulator takes per block.
  void note_arrival();
  Clock::duration settling_time() const;

  BlockRing ring_;
  double wait_s_;
  DeviceDescription description_;
  ChildProcess child_;
  PipeHandle output_ = NO_PIPE;  // read by the reader thread only, after the handshake
  std::string path_;
  // The rate of the blocks that arrive from now on, read by the reader
  // thread for each block. Changed only while no block is under way.
  std::atomic<double> rate_hz_{2400000.0};

  mutable std::mutex control_mutex_;  // held through start, stop and set_rate
  // State below is protected by control_mutex_.
  bool running_ = false;
  std::optional<Clock::time_point> stopped_at_;  // when "stop" was last sent

  mutable std::mutex arrival_mutex_;
  // State below is protected by arrival_mutex_: the last few gaps between
  // blocks of the current run.
  std::optional<Clock::time_point> last_arrival_;
  std::array<Clock::duration, 4> recent_gaps_{};
  std::size_t next_gap_ = 0;

  std::mutex input_mutex_;
  PipeHandle input_ = NO_PIPE;  // guarded by input_mutex_

  host::FrameDecoder decoder_;  // the handshake's, then the reader thread's
  std::thread reader_;
};

}  // namespace rxsim::host
