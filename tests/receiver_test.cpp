// SPDX-License-Identifier: MIT
#include "receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace rxsim {
namespace {

// Applies `lines` to fresh defaults and returns the settings.
struct Applied {
  ReceiverSettings settings;
  bool running = false;
  std::vector<CommandOutcome> outcomes;
};

Applied apply_all(const std::vector<std::string>& lines) {
  Applied a;
  RunningFlag running{false};
  for (const std::string& line : lines) a.outcomes.push_back(apply_command(line, a.settings, running));
  a.running = running.load();
  return a;
}

TEST(ApplyCommand, UnknownAndEmptyLinesChangeNothing) {
  const ReceiverSettings defaults;
  for (const char* line : {"", "{}", R"({"x":1})", R"({"t":"OPEN"})", R"({"t":"reset"})",
                           R"({"t":"Rate","hz":5})", "garbage", R"({"t" "rate","hz":5})"}) {
    const Applied a = apply_all({line});
    EXPECT_EQ(a.outcomes[0].action, CommandAction::None) << line;
    EXPECT_EQ(a.settings.rate_hz, defaults.rate_hz) << line;
    EXPECT_FALSE(a.running) << line;
  }
}

TEST(ApplyCommand, NumberFieldsAndTheirFallbacks) {
  const struct {
    std::vector<std::string> lines;
    std::function<double(const ReceiverSettings&)> field;
    double expected;
  } cases[] = {
      {{R"({"t":"rate","hz":2.048e6})"}, &ReceiverSettings::rate_hz, 2048000.0},
      {{R"({"t":"rate","hz":1e6})", R"({"t":"rate"})"}, &ReceiverSettings::rate_hz, 1e6},
      {{R"({"t":"rate","hz":1e6})", R"({"t":"rate","hz":"fast"})"}, &ReceiverSettings::rate_hz, 1e6},
      {{R"({"t":"rate","hz":-Infinity})"}, &ReceiverSettings::rate_hz, -INFINITY},
      {{R"({"t":"tune","hz":-5})"}, &ReceiverSettings::center_hz, -5.0},
      {{R"({"t":"tune","hz":" 433920000"})"}, &ReceiverSettings::center_hz, 100000000.0},
      {{R"({"t":"tune","hz": 433920000 })"}, &ReceiverSettings::center_hz, 433920000.0},
      {{R"({"t":"ppm","v":3})"}, &ReceiverSettings::ppm, 3.0},
      {{R"({"t":"ppm","v":3})", R"({"t":"ppm"})"}, &ReceiverSettings::ppm, 0.0},
      {{R"({"t":"ppm","v":3})", R"({"t":"ppm","v":"x"})"}, &ReceiverSettings::ppm, 0.0},
      {{R"({"t":"set","id":"lna","v":40})"}, &ReceiverSettings::lna_db, 40.0},
      {{R"({"t":"set","id":"lna","v":"high"})"}, &ReceiverSettings::lna_db, 16.0},
      {{R"({"t":"set","id":"lna"})"}, &ReceiverSettings::lna_db, 16.0},
      {{R"({"t":"set","id":"vga","v":"-3.5"})"}, &ReceiverSettings::vga_db, -3.5},
      {{R"({"t":"set","id":"vga","v":})"}, &ReceiverSettings::vga_db, 10.0},
  };
  for (const auto& c : cases) {
    const Applied a = apply_all(c.lines);
    EXPECT_EQ(c.field(a.settings), c.expected) << c.lines.back();
  }
  EXPECT_TRUE(std::isnan(apply_all({R"({"t":"rate","hz":nan})"}).settings.rate_hz));
}

TEST(ApplyCommand, BooleanFields) {
  const struct {
    std::string line;
    bool ReceiverSettings::*field;
    bool expected;
  } cases[] = {
      {R"({"t":"agc","on":true})", &ReceiverSettings::agc_on, true},
      {R"({"t":"agc","on":"true"})", &ReceiverSettings::agc_on, true},
      {R"({"t":"agc","on":false})", &ReceiverSettings::agc_on, false},
      {R"({"t":"agc","on":1})", &ReceiverSettings::agc_on, false},
      {R"({"t":"agc"})", &ReceiverSettings::agc_on, false},
      {R"({"t":"set","id":"amp","v":true})", &ReceiverSettings::amp_on, true},
      {R"({"t":"set","id":"amp","v":TRUE})", &ReceiverSettings::amp_on, false},
      {R"({"t":"set","id":"amp"})", &ReceiverSettings::amp_on, false},
  };
  for (const auto& c : cases) {
    // Start from the opposite value so that "left alone" cannot pass for "set".
    ReceiverSettings settings;
    settings.*c.field = !c.expected;
    RunningFlag running{false};
    (void)apply_command(c.line, settings, running);
    EXPECT_EQ(settings.*c.field, c.expected) << c.line;
  }
}

TEST(ApplyCommand, SceneText) {
  const struct {
    std::string line;
    std::string scene;
  } cases[] = {
      {R"({"t":"set","id":"scene","v":"noise only"})", "noise only"},
      {R"({"t":"set","id":"scene","v":""})", ""},
      {R"({"t":"set","id":"scene"})", "all"},
      {R"({"t":"set","id":"scene","v":"a, b }"})", "a, b }"},
      {R"({"t":"set","id":"scene","v": carriers only })", "carriers only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_all({R"({"t":"set","id":"scene","v":"x"})", c.line}).settings.scene, c.scene) << c.line;
  }
}

TEST(ApplyCommand, UnknownControlsAreReportedWithTheirId) {
  // The ids are views into the lines, which must outlive them.
  const std::vector<std::string> lines = {R"({"t":"set","id":"gain","v":3})", R"({"t":"set"})",
                                          R"({"t":"set","id":"LNA","v":3})"};
  const Applied a = apply_all(lines);
  EXPECT_EQ(a.outcomes[0].action, CommandAction::UnknownControl);
  EXPECT_EQ(a.outcomes[0].control_id, "gain");
  EXPECT_EQ(a.outcomes[1].action, CommandAction::UnknownControl);
  EXPECT_EQ(a.outcomes[1].control_id, "");
  EXPECT_EQ(a.outcomes[2].control_id, "LNA");
  EXPECT_EQ(a.settings.lna_db, 16.0);
}

TEST(ApplyCommand, StartStopAndOpen) {
  ReceiverSettings settings;
  RunningFlag running{false};
  EXPECT_EQ(apply_command(R"({"t":"start"})", settings, running).action, CommandAction::None);
  EXPECT_TRUE(running.load());
  EXPECT_EQ(apply_command(R"({"t":"open"})", settings, running).action, CommandAction::Open);
  EXPECT_TRUE(running.load());  // "open" leaves the flag alone
  EXPECT_EQ(apply_command(R"({"t":"stop"})", settings, running).action, CommandAction::None);
  EXPECT_FALSE(running.load());
}

// Feeds `input` to the line reader through a pipe on standard input.
std::vector<std::string> read_lines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      // Small pieces, so that lines straddle reads.
      const ssize_t n = write(fds[1], input.data() + at, std::min<std::size_t>(7, input.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  std::vector<std::string> lines;
  LineReader reader;
  while (auto line = reader.next_line()) {
    EXPECT_TRUE(line->valid_utf8);
    EXPECT_FALSE(line->too_long);
    lines.push_back(line->text);
  }
  writer.join();
  dup2(saved, 0);
  close(saved);
  return lines;
}

TEST(LineSplitter, TakesLinesAsTheyComplete) {
  LineSplitter splitter;
  splitter.feed("ab");
  EXPECT_FALSE(splitter.take_line());
  splitter.feed("c\r");
  EXPECT_FALSE(splitter.take_line());
  splitter.feed("\nd\n\ne");
  EXPECT_EQ(splitter.take_line()->text, "abc");
  EXPECT_EQ(splitter.take_line()->text, "d");
  EXPECT_EQ(splitter.take_line()->text, "");
  EXPECT_FALSE(splitter.take_line());
  splitter.end_input();
  EXPECT_EQ(splitter.take_line()->text, "e");
  EXPECT_FALSE(splitter.take_line());
}

// A line as the splitter reports it: its text, or "<long>" or "<long, bad>"
// for a dropped one, and "<bad>" appended when its UTF-8 is broken.
std::string describe(const InputLine& line) {
  std::string d = line.too_long ? "<long>" : line.text;
  if (!line.valid_utf8) d += "<bad>";
  return d;
}

TEST(LineSplitter, LinesOverTheCapAreDroppedButStillChecked) {
  using Lines = std::vector<std::string>;
  const std::string ten(10, 'a');
  const struct {
    std::string input;
    Lines lines;
  } cases[] = {
      {"12345678\n1234567\r\n123456789\n", {"12345678", "1234567", "<long>"}},  // cap 8, "\r" counts
      {ten + "\nok\n" + ten, {"<long>", "ok", "<long>"}},  // the next line starts afresh
      {ten + "\xE2\x82\xAC\xF0\x9F\x93\xA1\n", {"<long>"}},  // sequences split between pieces
      {ten + "\xE2\x82\nok\n", {"<long><bad>", "ok"}},      // truncated at the newline
      {ten + "\xED\xA0\x80" + ten + "\n", {"<long><bad>"}},  // a surrogate past the cap
      {"\xC0" + ten + "\n", {"<long><bad>"}},                // broken while still kept
      {"\xC3\n\xC3\xA9\n", {"\xC3<bad>", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    // Three bytes at a time, so that every sequence and the cap fall
    // across pieces somewhere.
    LineSplitter splitter(8);
    Lines lines;
    for (std::size_t at = 0; at < c.input.size(); at += 3) {
      splitter.feed(std::string_view(c.input).substr(at, 3));
      while (auto line = splitter.take_line()) lines.push_back(describe(*line));
    }
    splitter.end_input();
    while (auto line = splitter.take_line()) lines.push_back(describe(*line));
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.input);
  }
}

TEST(LineReader, SplitsOnNewlineAndDropsOneCarriageReturn) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_lines(""), Lines{});
  EXPECT_EQ(read_lines("a\nb\r\n\n"), (Lines{"a", "b", ""}));
  EXPECT_EQ(read_lines("last"), (Lines{"last"}));
  EXPECT_EQ(read_lines("x\r\r\ny\rz\n\r"), (Lines{"x\r", "y\rz", "\r"}));
  EXPECT_EQ(read_lines(std::string("nul\0byte\n", 9)), (Lines{std::string("nul\0byte", 8)}));
  const std::string long_line(300000, 'x');
  EXPECT_EQ(read_lines(long_line + "\nend\n"), (Lines{long_line, "end"}));
}

// Runs the command loop over scripted reads: each step hands over its bytes,
// or ends with its result (0 for the end of input, -1 for an error).
struct ReadStep {
  std::string bytes;
  std::ptrdiff_t result = 1;
};

ReceiverSettings run_loop(const std::vector<ReadStep>& steps, std::size_t max_line_bytes, bool& running,
                          std::size_t& reads) {
  const ReceiverShared shared = make_receiver_shared();
  reads = 0;
  LineReader reader(
      [&](std::span<std::uint8_t> buffer) -> std::ptrdiff_t {
        EXPECT_LT(reads, steps.size()) << "read again after the input ended";
        if (reads >= steps.size()) return 0;
        const ReadStep& step = steps[reads++];
        if (step.result <= 0) return step.result;
        EXPECT_LE(step.bytes.size(), buffer.size());
        std::copy(step.bytes.begin(), step.bytes.end(), buffer.begin());
        return static_cast<std::ptrdiff_t>(step.bytes.size());
      },
      max_line_bytes);
  run_command_loop(shared, reader);
  running = shared.running->load();
  return shared.settings->values;
}

TEST(CommandLoop, EndsAtAReadErrorInvalidUtf8OrTheEndAndDropsOverlongLines) {
  const std::string start = "{\"t\":\"start\"}\n";
  const std::string rate = "{\"t\":\"rate\",\"hz\":1";  // ends as 1, or 1024000 if continued
  const struct {
    const char* what;
    std::vector<ReadStep> steps;
    bool running;
    double rate_hz;
    std::size_t reads;
  } cases[] = {
      {"end after a partial line", {{start + rate}, {"", 0}}, true, 1.0, 2},
      {"error after a partial line", {{start + rate}, {"", -1}, {"024000}\n"}}, true, 2400000.0, 2},
      {"error mid-way through a line", {{start}, {rate}, {"", -1}, {"}\n"}}, true, 2400000.0, 3},
      {"overlong line matches nothing", {{rate + std::string(40, '0') + "}\n"}, {start}, {"", 0}}, true,
       2400000.0, 3},
      {"invalid UTF-8 past the cap", {{rate + std::string(40, '0') + "\xFF}\n" + start}, {"", 0}}, false,
       2400000.0, 1},
  };
  for (const auto& c : cases) {
    bool running = false;
    std::size_t reads = 0;
    const ReceiverSettings settings = run_loop(c.steps, 32, running, reads);
    EXPECT_EQ(running, c.running) << c.what;
    EXPECT_EQ(settings.rate_hz, c.rate_hz) << c.what;
    EXPECT_EQ(reads, c.reads) << c.what;
  }
}

}  // namespace
}  // namespace rxsim
