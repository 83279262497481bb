// SPDX-License-Identifier: MIT
// The line reader over each platform's standard input when a read fails:
// the lines completed before the failure are handed out and the unfinished
// one is dropped, where the end of input would have handed it out too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "receiver.h"

#ifdef _WIN32
#include "platform/win32_seams.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace rxsim {
namespace {

using Lines = std::vector<std::string>;

#ifdef _WIN32

// What the fake ReadFile hands out, a few bytes a call so that lines
// straddle reads, before it fails with `read_error`.
std::string pending_bytes;
DWORD read_error = 0;

BOOL WINAPI hand_out_then_fail(HANDLE, LPVOID buffer, DWORD wanted, LPDWORD got, LPOVERLAPPED) {
  if (pending_bytes.empty()) {
    *got = 0;
    SetLastError(read_error);
    return FALSE;
  }
  *got = static_cast<DWORD>(std::min<std::size_t>({wanted, pending_bytes.size(), 4}));
  std::memcpy(buffer, pending_bytes.data(), *got);
  pending_bytes.erase(0, *got);
  return TRUE;
}

BOOL WINAPI not_a_console(HANDLE, LPDWORD) { return FALSE; }

// Reads lines from a standard input whose reads hand out `bytes` and then
// fail with `error`.
Lines read_lines_then_fail(const std::string& bytes, DWORD error) {
  platform::win32::SystemCalls& calls = platform::win32::system_calls();
  const platform::win32::SystemCalls saved = calls;
  calls.get_console_mode = not_a_console;
  calls.read_file = hand_out_then_fail;
  pending_bytes = bytes;
  read_error = error;
  const HANDLE saved_input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  SetStdHandle(STD_INPUT_HANDLE, read_end);
  Lines lines;
  LineReader reader;
  while (auto line = reader.next_line()) lines.push_back(line->text);
  SetStdHandle(STD_INPUT_HANDLE, saved_input);
  CloseHandle(read_end);
  CloseHandle(write_end);
  calls = saved;
  return lines;
}

// Any failure that is not the end of the input.
Lines read_lines_then_error(const std::string& bytes) {
  return read_lines_then_fail(bytes, ERROR_ACCESS_DENIED);
}

#else

// Reads lines from a standard input that holds `bytes` and then fails: an
// empty pipe that does not block fails the next read with EAGAIN.
Lines read_lines_then_error(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  Lines lines;
  LineReader reader;
  while (auto line = reader.next_line()) lines.push_back(line->text);
  dup2(saved, 0);
  close(saved);
  close(fds[1]);  // still open: the reader saw an error, not the end of input
  return lines;
}

#endif

TEST(LineReaderOverThePlatform, ReadErrorDropsTheUnfinishedLine) {
  const struct {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"", {}},
      {R"({"t":"ra)", {}},
      {"{\"t\":\"open\"}\n{\"t\":\"ra", {R"({"t":"open"})"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\nb\r", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines_then_error(c.bytes), c.lines) << c.bytes;
}

#ifdef _WIN32

TEST(LineReaderOverThePlatform, WhichReadFailuresEndTheInputAndWhichAreErrors) {
  const struct {
    DWORD error;
    bool is_end_of_input;
  } cases[] = {
      {ERROR_BROKEN_PIPE, true},         // the writer closed its end
      {ERROR_PIPE_NOT_CONNECTED, true},  // the pipe was disconnected
      {ERROR_HANDLE_EOF, true},
      {ERROR_ACCESS_DENIED, false},  // e.g. a handle opened for writing only
      {ERROR_INVALID_HANDLE, false},
      {ERROR_NOT_ENOUGH_MEMORY, false},
  };
  for (const auto& c : cases) {
    const Lines expected = c.is_end_of_input ? Lines{"a", "partial"} : Lines{"a"};
    EXPECT_EQ(read_lines_then_fail("a\npartial", c.error), expected) << c.error;
  }
}

#endif

}  // namespace
}  // namespace rxsim
