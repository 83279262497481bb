// SPDX-License-Identifier: MIT
// One rtl_tcp client: its connection, its own simulator child and tuner.
// The server gives each session a thread that runs it from the header to
// the end; the session adds one more that reads the client's commands, and
// the simulator link has its own reader thread draining the child into the
// link's ring, so the child is never held up by the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net.h"
#include "simulator_link.h"
#include "tuner.h"

namespace rxsim::tcp {

// Writes one line, "rxsim-tcp: " + text, to standard error in one piece, so
// that lines of different threads never mix.
void report(std::string_view text);

// Samples queued for a slow client before the oldest block is dropped:
// about half a second at any rate, in whole blocks, and at least two.
inline constexpr double QUEUE_S = 0.5;
std::size_t queue_blocks(std::uint32_t rate_hz);

// The ring holds the longest queue (half a second at the highest rate) plus
// the block the link is filling and the one being sent.
inline constexpr std::size_t RING_SLOTS =
    (static_cast<std::size_t>(QUEUE_S * 3200000) + host::RING_BLOCK_SAMPLES - 1) / host::RING_BLOCK_SAMPLES + 2;

// What the system may hold for a client beyond our queue: a small fixed
// send buffer, 128 KiB (about 27 ms at 2400000 Hz). Linux doubles the
// figure for its bookkeeping. Left to itself the system would let the
// buffer grow to megabytes, seconds of a slow client's samples.
inline constexpr int SEND_BUFFER_BYTES = 128 * 1024;

// How long one wait of a session's threads lasts before they look whether
// they should stop, and how long to wait for the simulator to answer or end.
inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
inline constexpr double SIMULATOR_WAIT_S = 5.0;

struct SessionSetup {
  std::string simulator;
  InitialSettings initial;
};

class Session {
 public:
  // Takes ownership of the connected `socket`; `peer` names the client.
  Session(net::SocketHandle socket, std::string peer, SessionSetup setup);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the client until it leaves, its simulator ends, or stop() is
  // called: starts the simulator, sets it up, sends the header, streams.
  // Then ends the simulator, closes the connection and reports how it all
  // ended. Called once, on the session's own thread.
  void run();

  // Asks run() to end soon (within a poll interval and the simulator's
  // end). Any thread.
  void stop() { stopping_.store(true); }
  bool finished() const { return finished_.load(); }

 private:
  void read_commands();  // the command thread
  void stream();         // the sending loop, on run()'s thread
  // Sends all of `bytes`; false once the session is ending.
  bool send_all(const std::uint8_t* bytes, std::size_t size);
  // Reports the start and the end of an episode of dropped blocks.
  void watch_drops(bool caught_up);
  // Records why the session ends (the first reason wins) and makes both
  // threads stop.
  void end(const std::string& reason);

  net::SocketHandle socket_;
  const std::string peer_;
  const SessionSetup setup_;
  std::unique_ptr<host::SimulatorLink> link_;
  FrequencyRange range_;
  TunerState tuner_;  // the command thread's, once streaming has started

  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint32_t> rate_hz_{0};  // for the drop reports

  // The sending loop's: blocks dropped so far that have been reported, and
  // whether an episode of drops is under way.
  std::uint64_t reported_drops_ = 0;
  bool dropping_ = false;

  std::mutex end_mutex_;
  std::string end_reason_;  // guarded by end_mutex_
};

}  // namespace rxsim::tcp
