// SPDX-License-Identifier: MIT
// What the simulator promises under faults and hostile input: nothing torn,
// nothing lost, the documented exit status, no hang.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "receiver.h"
#include "sim/synth.h"
#include "support/sim_process.h"

namespace rxsim {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::SimProcess;

constexpr auto REPLY = 20s;

constexpr bool SANITIZED = test::SANITIZED_BUILD;
constexpr bool TIMING_IS_RELIABLE = !SANITIZED;

// Address space in use by a process, from /proc.
std::size_t virtual_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Peak resident size of a process so far, from /proc.
std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Empty when the frame is one the simulator may send, else what is wrong.
std::string frame_problem(const Frame& f) {
  const std::string_view text(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  if (f.kind == 'J') {
    if (f.flags != 0) return "JSON frame with flags " + std::to_string(f.flags);
    if (text != info_message() && text != log_message()) return "unexpected JSON text";
    return {};
  }
  if (f.kind == 'I') {
    if (f.flags != 1) return "I/Q frame with flags " + std::to_string(f.flags);
    if (f.payload.size() != BLOCK_BYTES) return "I/Q frame of " + std::to_string(f.payload.size()) + " bytes";
    for (std::size_t k = 0; k < f.payload.size(); k += 2) {
      if (f.payload[k] == 0x00 && f.payload[k + 1] == 0x80) return "sample -32768";
    }
    return {};
  }
  return "unknown kind " + std::to_string(f.kind);
}

// Reads and checks every frame on a thread of its own until the output ends,
// so that the test can keep writing commands while streams flow.
class OutputChecker {
 public:
  explicit OutputChecker(SimProcess& sim)
      : reader_([this, &sim] {
          while (auto frame = sim.read_frame(60s)) {
            const std::string problem = frame_problem(*frame);
            if (!problem.empty() && first_problem_.empty()) first_problem_ = problem;
            (frame->kind == 'I' ? iq_frames_ : json_frames_) += 1;
          }
        }) {}
  // Waits for the output to end; then the counts are final.
  void Join() { reader_.join(); }
  std::string first_problem() const { return first_problem_; }
  int iq_frames() const { return iq_frames_; }
  int json_frames() const { return json_frames_; }

 private:
  std::string first_problem_;
  std::atomic<int> iq_frames_{0};
  std::atomic<int> json_frames_{0};
  std::thread reader_;
};

TEST(Faults, InvalidUtf8OfEveryClassEndsTheLoop) {
  const char* invalid[] = {
      "\xC0\xAF",          "\xE0\x80\xAF", "\xF0\x80\x80\xAF",  // overlong forms
      "\xED\xA0\x80",      "\xED\xBF\xBF",                     // surrogates
      "\xF4\x90\x80\x80",                                      // above U+10FFFF
      "\x80",              "\xBF",                             // lone continuations
      "\xC2",              "\xE3\x80",     "\xF0\x9F\x93",     // truncated at the line's end
      "\xC0",              "\xF5\x80\x80\x80", "\xFF",         // never-valid bytes
  };
  for (const char* bytes : invalid) {
    SimProcess sim;
    ASSERT_TRUE(sim.send(std::string("{\"t\":\"set\",\"id\":\"before\"}\n{\"t\":\"x\",\"v\":\"") + bytes +
                         "\"}\n{\"t\":\"set\",\"id\":\"after\"}\n"));
    EXPECT_EQ(sim.wait_exit(10s), 0) << testing::PrintToString(bytes);
    EXPECT_EQ(sim.error_text(2s), "unknown control before\n") << testing::PrintToString(bytes);
  }
}

TEST(Faults, HugeLineThenOpen) {
  SimProcess sim;
  OutputChecker checker(sim);
  std::string line = "{\"t\":\"set\",\"id\":\"scene\",\"v\":\"";
  line.append(32u << 20, 'x');
  line += "\"\n{\"t\":\"set\",\"id\":\"scene\"}\n{\"t\":\"open\"}\n";
  ASSERT_TRUE(sim.send(line));
  sim.close_input();
  EXPECT_EQ(sim.wait_exit(60s), 0);
  checker.Join();
  EXPECT_EQ(checker.json_frames(), 2);
  EXPECT_EQ(checker.first_problem(), "");
}

// A host that sends a line far longer than the cap: the process keeps at
// most the cap, still checks the line's UTF-8 as it passes, and then goes on
// with the next line.
TEST(Faults, EndlessLineKeepsMemoryBounded) {
  constexpr std::size_t LINE_BYTES = std::size_t{160} << 20;  // 2.5 times the cap
  constexpr std::size_t POISON_AT = std::size_t{100} << 20;   // well past the cap
  // Mostly ASCII, with a three-byte sequence every 4095 bytes, so that
  // some of them straddle reads.
  std::string unit(4092, 'x');
  unit += "\xE2\x82\xAC";
  std::string piece;
  while (piece.size() < (std::size_t{1} << 20)) piece += unit;
  const struct {
    const char* what;
    std::string poison;  // written once the line is past POISON_AT
    bool answered;
  } cases[] = {
      {"well-formed", "", true},
      {"a surrogate past the cap", "\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    SimProcess sim;
    ASSERT_TRUE(sim.send("{\"t\":\"set\",\"id\":\"scene\",\"v\":\"")) << c.what;
    bool poisoned = false;
    for (std::size_t sent = 0; sent < LINE_BYTES; sent += piece.size()) {
      ASSERT_TRUE(sim.send(piece)) << c.what;
      if (!poisoned && sent >= POISON_AT) {
        ASSERT_TRUE(sim.send(c.poison)) << c.what;
        poisoned = true;
      }
    }
    ASSERT_TRUE(sim.send("\"}\n{\"t\":\"open\"}\n")) << c.what;
    if (c.answered) {
      ASSERT_TRUE(sim.read_frame(REPLY)) << c.what;  // the info frame
      const std::size_t peak = peak_resident_bytes(sim.pid());
      std::printf("peak resident size after a %zu MiB line: %.1f MiB (line cap %zu MiB)\n", LINE_BYTES >> 20,
                  static_cast<double>(peak) / (1 << 20), MAX_LINE_BYTES >> 20);
      // The cap and one read buffer, plus the program, its libraries and a
      // stream thread's stack and block buffer.
      if (!SANITIZED) {
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, MAX_LINE_BYTES + (std::size_t{16} << 20)) << c.what;
      }
      sim.close_input();
      EXPECT_EQ(sim.wait_exit(REPLY), 0) << c.what;
    } else {
      // The loop ends at the broken line: "open" is never handled.
      EXPECT_EQ(sim.wait_exit(REPLY), 0) << c.what;
      EXPECT_FALSE(sim.read_frame(2s)) << c.what;
    }
  }
}

// Lines built from the pieces of real commands, shuffled: every command
// name, key, value form and malformation meets every other.
std::string random_line(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "{", "}", "\"", ":", ",", " ", "\t", "\xC2\xA0", "\"t\"", "\"hz\"", "\"v\"", "\"on\"", "\"id\"",
      "\"rate\"", "\"tune\"", "\"ppm\"", "\"agc\"", "\"set\"", "\"stop\"", "\"lna\"", "\"vga\"",
      "\"amp\"", "\"scene\"", "\"noise only\"", "\"carriers only\"", "true", "false", "1e400", "-inf",
      "NaN", "0", "-1", "2048000", "433920000", "1e-9", ".5", "5.", "1e", "0x10", "\\", "\xE2\x82\xAC",
      "\r", "\x01", "\"x\"", "[", "]"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  std::string line;
  // Mostly well-formed commands, so that settings really change.
  if (rng() % 2 == 0) {
    line = "{\"t\":" + pieces[13 + rng() % 7] + ",";
  }
  for (int k = length(rng); k > 0; --k) line += pieces[pick(rng)];
  return line;
}

TEST(Faults, RandomCommandsWhileStreamsRun) {
  SimProcess sim;
  OutputChecker checker(sim);
  std::mt19937 rng(20261216);
  std::string input = "{\"t\":\"open\"}\n{\"t\":\"open\"}\n{\"t\":\"rate\",\"hz\":1024000}\n{\"t\":\"start\"}\n";
  for (int k = 0; k < 20000; ++k) {
    input += random_line(rng) + "\n";
    // Now and then one more stream; a live stream's rate may have become
    // anything, so keep one sane stream around.
    if (k % 5000 == 4999) input += "{\"t\":\"rate\",\"hz\":1024000}\n{\"t\":\"open\"}\n{\"t\":\"start\"}\n";
  }
  ASSERT_TRUE(sim.send(input));
  std::this_thread::sleep_for(300ms);
  sim.close_input();
  EXPECT_EQ(sim.wait_exit(30s), 0);
  checker.Join();
  EXPECT_EQ(checker.first_problem(), "");
  EXPECT_EQ(checker.json_frames(), 2 * 6);
  // Only the one diagnostic the command loop writes may appear.
  const std::string errors = sim.error_text(2s);
  for (std::size_t at = 0; at < errors.size();) {
    const std::size_t end = errors.find('\n', at);
    const std::string line = errors.substr(at, end - at);
    EXPECT_TRUE(line.rfind("unknown control ", 0) == 0 || line.find("too long to sleep") != std::string::npos)
        << line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

TEST(Faults, SettingsChangeWhileTwoStreamsWrite) {
  SimProcess sim;
  OutputChecker checker(sim);
  std::string input = "{\"t\":\"open\"}\n{\"t\":\"open\"}\n{\"t\":\"start\"}\n";
  ASSERT_TRUE(sim.send(input));
  for (int k = 0; k < 400; ++k) {
    std::string lines = "{\"t\":\"tune\",\"hz\":" + std::to_string(100000000 + k * 1000) + "}\n";
    lines += k % 2 ? "{\"t\":\"set\",\"id\":\"scene\",\"v\":\"carriers only\"}\n" : "{\"t\":\"set\",\"id\":\"scene\"}\n";
    lines += "{\"t\":\"agc\",\"on\":" + std::string(k % 3 ? "true" : "false") + "}\n";
    if (k % 100 == 50) lines += "{\"t\":\"open\"}\n";
    if (k % 50 == 25) lines += "{\"t\":\"stop\"}\n{\"t\":\"start\"}\n";
    ASSERT_TRUE(sim.send(lines));
    std::this_thread::sleep_for(1ms);
  }
  sim.close_input();
  EXPECT_EQ(sim.wait_exit(30s), 0);
  checker.Join();
  EXPECT_EQ(checker.first_problem(), "");
  EXPECT_EQ(checker.json_frames(), 2 * 6);
  EXPECT_GT(checker.iq_frames(), 10);
}

// Stops reading for `stall`, then counts the frames that arrive back to back.
int burst_after_stall(std::chrono::milliseconds stall) {
  SimProcess sim;
  EXPECT_TRUE(sim.send("{\"t\":\"set\",\"id\":\"scene\",\"v\":\"noise only\"}\n{\"t\":\"rate\",\"hz\":1024000}\n"
                       "{\"t\":\"open\"}\n{\"t\":\"start\"}\n"));
  for (int k = 0; k < 2 + 5; ++k) EXPECT_TRUE(sim.read_frame(REPLY));
  std::this_thread::sleep_for(stall);
  int burst = 0;
  auto previous = std::chrono::steady_clock::now();
  for (int k = 0; k < 100; ++k) {
    const auto frame = sim.read_frame(5s);
    EXPECT_TRUE(frame);
    if (!frame) break;
    EXPECT_EQ(frame_problem(*frame), "");
    const auto now = std::chrono::steady_clock::now();
    if (k > 0 && now - previous > 8ms) break;  // a quarter of the 32 ms period
    ++burst;
    previous = now;
  }
  return burst;
}

TEST(Faults, StalledReaderGetsTheBacklogUpToOneSecond) {
  const int short_stall = burst_after_stall(500ms);  // 15.6 periods behind
  const int long_stall = burst_after_stall(2000ms);  // beyond a second: dropped
  if (TIMING_IS_RELIABLE) {
    EXPECT_GE(short_stall, 10);
    EXPECT_LE(long_stall, 5);
  }
}

TEST(Faults, RefusedThreadStartEndsWithStatus101) {
  if (SANITIZED || test::using_custom_launcher()) GTEST_SKIP() << "needs a plain native build";
  SimProcess sim;
  ASSERT_TRUE(sim.send_line(R"({"t":"set","id":"ready"})"));
  ASSERT_NE(sim.error_text(REPLY, "\n"), "");
  // Room for a few 2 MiB thread stacks, then none.
  const rlimit limit{virtual_bytes(sim.pid()) + (8u << 20), RLIM_INFINITY};
  ASSERT_EQ(prlimit(sim.pid(), RLIMIT_AS, &limit, nullptr), 0);
  std::thread drain([&] { sim.drain_output_for(10s); });
  for (int k = 0; k < 64; ++k) {
    if (!sim.send_line(R"({"t":"open"})")) break;
  }
  EXPECT_EQ(sim.wait_exit(10s), 101);
  drain.join();
  EXPECT_NE(sim.error_text(2s).find("failed to spawn thread: "), std::string::npos);
}

TEST(Faults, HostClosingMidStreamLeavesWholeFrames) {
  SimProcess sim;
  ASSERT_TRUE(sim.send("{\"t\":\"open\"}\n{\"t\":\"open\"}\n{\"t\":\"rate\",\"hz\":3200000}\n{\"t\":\"start\"}\n"));
  for (int k = 0; k < 4 + 10; ++k) {
    const auto frame = sim.read_frame(REPLY);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame_problem(*frame), "");
  }
  // Part of a frame may be in the pipe when it closes.
  ASSERT_TRUE(sim.read_exact(1000, 5s));
  sim.close_output();
  EXPECT_EQ(sim.wait_exit(10s), 0);
}

}  // namespace
}  // namespace rxsim
