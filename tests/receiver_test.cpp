#include "receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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
  while (auto line = reader.next_line()) lines.push_back(*line);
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
  EXPECT_EQ(splitter.take_line(), "abc");
  EXPECT_EQ(splitter.take_line(), "d");
  EXPECT_EQ(splitter.take_line(), "");
  EXPECT_FALSE(splitter.take_line());
  splitter.end_input();
  EXPECT_EQ(splitter.take_line(), "e");
  EXPECT_FALSE(splitter.take_line());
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

}  // namespace
}  // namespace rxsim
