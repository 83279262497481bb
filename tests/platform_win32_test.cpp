// SPDX-License-Identifier: MIT
// The Win32 platform layer: the console reader, the standard handles and
// sleeping, through the real system where it can show the behaviour and
// through replaced system calls where it cannot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console_text.h"
#include "platform/platform.h"
#include "platform/win32_seams.h"

namespace rxsim::platform {
namespace {

// Puts the system calls, the console reader and the standard handles back
// as they were when the test began.
class Win32Layer : public testing::Test {
 protected:
  void TearDown() override {
    win32::system_calls() = saved_calls_;
    win32::reset_console_reader();
    SetStdHandle(STD_INPUT_HANDLE, saved_input_);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_output_);
    SetStdHandle(STD_ERROR_HANDLE, saved_error_);
  }

  win32::SystemCalls& calls = win32::system_calls();

 private:
  const win32::SystemCalls saved_calls_ = win32::system_calls();
  const HANDLE saved_input_ = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE saved_output_ = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE saved_error_ = GetStdHandle(STD_ERROR_HANDLE);
};

// Everything standard input gives until a read returns 0 or -1, read into
// a buffer of `buffer_bytes`; that last result is `end`.
struct Drained {
  std::string bytes;
  std::ptrdiff_t end = 0;
};

Drained drain_stdin(std::size_t buffer_bytes) {
  Drained out;
  std::vector<std::uint8_t> buffer(buffer_bytes);
  for (;;) {
    const std::ptrdiff_t got = read_stdin(buffer);
    if (got <= 0) {
      out.end = got;
      return out;
    }
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
  }
}

// ---- Pipes and files, with the reads scripted ----

// One scripted ReadFile: the bytes it hands out, and the error it fails
// with (0: it succeeds). A message pipe fails with ERROR_MORE_DATA and
// still hands out bytes.
struct FileRead {
  std::string bytes;
  DWORD error = 0;
};

std::deque<FileRead> file_reads;

BOOL WINAPI not_a_console(HANDLE, LPDWORD) { return FALSE; }

BOOL WINAPI scripted_file_read(HANDLE, LPVOID buffer, DWORD wanted, LPDWORD got, LPOVERLAPPED) {
  *got = 0;
  if (file_reads.empty()) {
    ADD_FAILURE() << "the input was read beyond its script";
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const FileRead read = file_reads.front();
  file_reads.pop_front();
  EXPECT_LE(read.bytes.size(), wanted);
  std::memcpy(buffer, read.bytes.data(), read.bytes.size());
  *got = static_cast<DWORD>(read.bytes.size());
  if (read.error == 0) return TRUE;
  SetLastError(read.error);
  return FALSE;
}

TEST_F(Win32Layer, PipeReadsGoOnAfterInterruptionsAndLongMessages) {
  calls.get_console_mode = not_a_console;
  calls.read_file = scripted_file_read;
  // Any handle will do: the reads are scripted.
  const HANDLE input = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(input, nullptr);
  SetStdHandle(STD_INPUT_HANDLE, input);
  file_reads = {{"a\n"}, {"pa", ERROR_MORE_DATA}, {"", ERROR_OPERATION_ABORTED}, {"rt\n"},
                {"", ERROR_BROKEN_PIPE}};
  const Drained got = drain_stdin(16);
  EXPECT_EQ(got.bytes, "a\npart\n");
  EXPECT_EQ(got.end, 0);
  EXPECT_TRUE(file_reads.empty());
  CloseHandle(input);
}

// ---- The console reader, with the console's reads scripted ----

// One scripted console read: the units it returns, or the error it fails with.
struct ConsoleRead {
  std::u16string units;
  DWORD error = 0;
};

std::deque<ConsoleRead> console_reads;

BOOL WINAPI is_a_console(HANDLE, LPDWORD mode) {
  *mode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  return TRUE;
}

// The last parameter is declared as a plain pointer by some SDKs.
BOOL WINAPI scripted_console_read(HANDLE, LPVOID units, DWORD capacity, LPDWORD got,
                                  LPVOID control_arg) {
  const auto* control = static_cast<const CONSOLE_READCONSOLE_CONTROL*>(control_arg);
  // Every read asks to be woken by Ctrl-Z, and by nothing else.
  EXPECT_NE(control, nullptr);
  if (control != nullptr) {
    EXPECT_EQ(control->nLength, sizeof *control);
    EXPECT_EQ(control->dwCtrlWakeupMask, ULONG{1} << CONSOLE_END_OF_INPUT);
  }
  *got = 0;
  if (console_reads.empty()) {
    ADD_FAILURE() << "the console was read beyond its script";
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const ConsoleRead read = console_reads.front();
  console_reads.pop_front();
  if (read.error != 0) {
    SetLastError(read.error);
    return FALSE;
  }
  EXPECT_LE(read.units.size(), capacity);
  std::memcpy(units, read.units.data(), read.units.size() * sizeof(char16_t));
  *got = static_cast<DWORD>(read.units.size());
  return TRUE;
}

class Win32Console : public Win32Layer {
 protected:
  void SetUp() override {
    calls.get_console_mode = is_a_console;
    calls.read_console = scripted_console_read;
  }
};

TEST_F(Win32Console, ConvertsReadsUntilCtrlZOrAnError) {
  const std::u16string ctrl_z(1, CONSOLE_END_OF_INPUT);
  const struct {
    std::vector<ConsoleRead> reads;
    std::string bytes;
    std::ptrdiff_t end;
  } cases[] = {
      {{{u"{\"t\":\"open\"}\r\n"}, {ctrl_z}}, "{\"t\":\"open\"}\r\n", 0},
      {{{u""}}, "", 0},  // a read of nothing ends the input too
      // Ctrl-Z after text only ends that read; in the middle it is text.
      {{{u"ab" + ctrl_z}, {u"c\r\n"}, {ctrl_z}}, "abc\r\n", 0},
      {{{u"a" + ctrl_z + u"b\r\n"}, {ctrl_z}}, "a\x1A" "b\r\n", 0},
      // A surrogate pair split between reads, or read on its own.
      {{{u"x\xD83D"}, {u"\xDE00\r\n"}, {ctrl_z}}, "x\xF0\x9F\x98\x80\r\n", 0},
      {{{u"\xD83D"}, {u"\xDE00"}, {ctrl_z}}, "\xF0\x9F\x98\x80", 0},
      // A half pair at the end of input is handed out, as invalid text.
      {{{u"x\xD83D"}, {ctrl_z}}, "x\xED\xA0\xBD", 0},
      // Ctrl-C, or a cancelled read, is read again.
      {{{u"a"}, {u"", ERROR_OPERATION_ABORTED}, {u"b\r\n"}, {ctrl_z}}, "ab\r\n", 0},
      // A failed read is an error, and the half pair waiting goes with it.
      {{{u"ok\r\nx\xD83D"}, {u"", ERROR_INVALID_HANDLE}}, "ok\r\nx", -1},
      {{{u"ok\r\n"}, {u"", ERROR_NOT_ENOUGH_MEMORY}}, "ok\r\n", -1},
  };
  for (const std::size_t buffer_bytes : {std::size_t{1}, std::size_t{4096}}) {
    for (const auto& c : cases) {
      win32::reset_console_reader();
      console_reads.assign(c.reads.begin(), c.reads.end());
      const Drained got = drain_stdin(buffer_bytes);
      EXPECT_EQ(got.bytes, c.bytes) << c.bytes;
      EXPECT_EQ(got.end, c.end) << c.bytes;
      EXPECT_TRUE(console_reads.empty()) << c.bytes;
    }
  }
}

TEST_F(Win32Console, ReadsAfreshAfterTheEndOrAnError) {
  // After Ctrl-Z the console can be read again, from a clean start.
  console_reads = {{u"x\xD83D"}, {u"\x1A"}, {u"\xDE00\r\n"}, {u"\x1A"}};
  EXPECT_EQ(drain_stdin(64).bytes, "x\xED\xA0\xBD");
  EXPECT_EQ(drain_stdin(64).bytes, "\xED\xB8\x80\r\n");
  // After an error the half pair is gone: the low one that follows is alone.
  console_reads = {{u"x\xD83D"}, {u"", ERROR_INVALID_HANDLE}, {u"\xDE00\r\n"}, {u"\x1A"}};
  EXPECT_EQ(drain_stdin(64).end, -1);
  EXPECT_EQ(drain_stdin(64).bytes, "\xED\xB8\x80\r\n");
}

// Puts key presses into a real console's input, as if typed. A unit below
// 0x20 other than Enter is typed with Ctrl held, as Ctrl-Z is.
void type_keys(HANDLE console, std::u16string_view keys) {
  std::vector<INPUT_RECORD> records;
  for (const char16_t unit : keys) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      KEY_EVENT_RECORD& key = record.Event.KeyEvent;
      key.bKeyDown = down;
      key.wRepeatCount = 1;
      key.uChar.UnicodeChar = static_cast<WCHAR>(unit);
      if (unit == u'\r') {
        key.wVirtualKeyCode = VK_RETURN;
      } else if (unit < 0x20) {
        key.wVirtualKeyCode = static_cast<WORD>('A' + unit - 1);
        key.dwControlKeyState = LEFT_CTRL_PRESSED;
      }
      records.push_back(record);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(console, records.data(), static_cast<DWORD>(records.size()),
                                 &written));
  ASSERT_EQ(written, records.size());
}

// The real ReadConsoleW loop. Runs only when standard input is a console,
// as under a terminal; elsewhere it is skipped.
TEST_F(Win32Layer, RealConsoleEndsAtCtrlZAndConvertsPairs) {
  const HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved_mode = 0;
  if (!GetConsoleMode(console, &saved_mode)) GTEST_SKIP() << "standard input is not a console";
  // Whole lines, as typed at a prompt, without echo.
  ASSERT_TRUE(SetConsoleMode(console, ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
  const struct {
    std::u16string keys;
    std::string bytes;
  } cases[] = {
      {u"{\"t\":\"open\"}\r\x1A", "{\"t\":\"open\"}\r\n"},
      {u"\x1A", ""},
      // Ctrl-Z after text ends only that read.
      {u"ab\x1A" u"c\r\x1A", "abc\r\n"},
      {u"x\U0001F600\r\x1A", "x\xF0\x9F\x98\x80\r\n"},
      {u"x\xD83D\r\x1A", "x\xED\xA0\xBD\r\n"},  // a lone half pair stays invalid
  };
  for (const auto& c : cases) {
    win32::reset_console_reader();
    ASSERT_TRUE(FlushConsoleInputBuffer(console));
    type_keys(console, c.keys);
    const Drained got = drain_stdin(64);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.end, 0) << c.bytes;
  }
  SetConsoleMode(console, saved_mode);
}

// ---- The standard handles, real ones ----

// A pipe whose ends close with the test.
struct Pipe {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  Pipe() { EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0)); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end != nullptr) CloseHandle(read_end);
    read_end = nullptr;
  }
  void close_write() {
    if (write_end != nullptr) CloseHandle(write_end);
    write_end = nullptr;
  }
};

TEST_F(Win32Layer, AbsentOrInvalidStandardHandles) {
  for (const HANDLE handle : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    SetStdHandle(STD_INPUT_HANDLE, handle);
    SetStdHandle(STD_OUTPUT_HANDLE, handle);
    SetStdHandle(STD_ERROR_HANDLE, handle);
    // No input is an empty input; output without a stream is discarded.
    EXPECT_EQ(drain_stdin(16).end, 0);
    const std::uint8_t frame[] = {'I', 'Q'};
    EXPECT_TRUE(write_stdout(frame));
    EXPECT_TRUE(flush_stdout());
    EXPECT_TRUE(write_stderr("lost\n"));
  }
}

TEST_F(Win32Layer, PipesAndFilesOnTheStandardHandles) {
  {
    // The writer closing its end is the end of input, after every byte.
    Pipe pipe;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe.write_end, "a\npartial", 9, &written, nullptr));
    pipe.close_write();
    SetStdHandle(STD_INPUT_HANDLE, pipe.read_end);
    const Drained got = drain_stdin(4);
    EXPECT_EQ(got.bytes, "a\npartial");
    EXPECT_EQ(got.end, 0);
  }
  {
    // A reader that has gone makes writes fail; the process lives on.
    Pipe pipe;
    pipe.close_read();
    SetStdHandle(STD_OUTPUT_HANDLE, pipe.write_end);
    SetStdHandle(STD_ERROR_HANDLE, pipe.write_end);
    const std::uint8_t frame[] = {'I', 'Q'};
    EXPECT_FALSE(write_stdout(frame));
    EXPECT_FALSE(write_stderr("x\n"));
  }
  {
    // A file that cannot be read is a read error, not an end of input.
    char dir[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "rx", 0, path), 0u);
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_INPUT_HANDLE, file);
    EXPECT_EQ(drain_stdin(16).end, -1);
    CloseHandle(file);
  }
}

// ---- Sleeping ----

// Which step of the timer the fakes below refuse, if any.
enum class TimerStep { None, Create, Set, Wait };
TimerStep failing_step = TimerStep::None;
int timers_created = 0;
LONGLONG last_due_ticks = 0;
std::vector<DWORD> sleeps;

// Sleep pieces as long as this are recorded but not slept.
struct TooLongToSleep {};

HANDLE WINAPI counted_create_timer(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                   DWORD access) {
  ++timers_created;
  if (failing_step == TimerStep::Create) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateWaitableTimerExW(attributes, name, flags, access);
}

BOOL WINAPI counted_set_timer(HANDLE timer, const LARGE_INTEGER* due, LONG period,
                              PTIMERAPCROUTINE routine, LPVOID arg, BOOL resume) {
  last_due_ticks = due->QuadPart;
  if (failing_step == TimerStep::Set) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return SetWaitableTimer(timer, due, period, routine, arg, resume);
}

DWORD WINAPI counted_wait(HANDLE object, DWORD timeout_ms) {
  if (failing_step == TimerStep::Wait) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitForSingleObject(object, timeout_ms);
}

void WINAPI counted_sleep(DWORD piece_ms) {
  sleeps.push_back(piece_ms);
  if (piece_ms >= 1000) throw TooLongToSleep{};
  Sleep(piece_ms);
}

class Win32Sleep : public Win32Layer {
 protected:
  void SetUp() override {
    calls.create_waitable_timer = counted_create_timer;
    calls.set_waitable_timer = counted_set_timer;
    calls.wait_for_single_object = counted_wait;
    calls.sleep = counted_sleep;
    failing_step = TimerStep::None;
    timers_created = 0;
    last_due_ticks = 0;
    sleeps.clear();
  }
};

TEST_F(Win32Sleep, WaitsOnATimerOrFallsBackToWholeMilliseconds) {
  const struct {
    TimerStep failing;
    std::vector<DWORD> sleeps;  // before any extra millisecond
  } cases[] = {
      {TimerStep::None, {}},
      {TimerStep::Create, {2}},  // 1.5 ms, rounded up
      {TimerStep::Set, {2}},
      {TimerStep::Wait, {2}},
  };
  const Duration d{0, 1500000};
  for (const auto& c : cases) {
    SetUp();
    failing_step = c.failing;
    const std::int64_t before = monotonic_ns();
    sleep_for(d);
    EXPECT_GE(monotonic_ns() - before, static_cast<std::int64_t>(d.nanos));
    EXPECT_EQ(timers_created, 1);
    // A coarse system tick may end the sleep early; one more millisecond
    // then makes up for it.
    std::vector<DWORD> got = sleeps;
    if (got.size() == c.sleeps.size() + 1 && got.back() == 1) got.pop_back();
    EXPECT_EQ(got, c.sleeps) << static_cast<int>(c.failing);
  }
  EXPECT_EQ(last_due_ticks, -15000);  // relative, in 100 ns units
}

TEST_F(Win32Sleep, ZeroOnlyYieldsAndTheLongestWaitsGoInPieces) {
  sleep_for({});
  EXPECT_EQ(sleeps, std::vector<DWORD>{0});
  EXPECT_EQ(timers_created, 0);

  // The longest relative wait a timer takes, in 100 ns units.
  constexpr std::uint64_t TIMER_MAX_SECS = INT64_MAX / 10000000;
  failing_step = TimerStep::Set;
  sleeps.clear();
  EXPECT_THROW(sleep_for({TIMER_MAX_SECS, 0}), TooLongToSleep);
  EXPECT_EQ(timers_created, 1);
  EXPECT_EQ(last_due_ticks, -static_cast<LONGLONG>(TIMER_MAX_SECS * 10000000));
  EXPECT_EQ(sleeps, std::vector<DWORD>{INFINITE - 1});

  // Beyond it no timer is tried, and Sleep's "for ever" is never asked for.
  for (const Duration d : {Duration{TIMER_MAX_SECS + 1, 0}, Duration{UINT64_MAX, 999999999}}) {
    timers_created = 0;
    sleeps.clear();
    EXPECT_THROW(sleep_for(d), TooLongToSleep);
    EXPECT_EQ(timers_created, 0);
    EXPECT_EQ(sleeps, std::vector<DWORD>{INFINITE - 1});
  }
}

}  // namespace
}  // namespace rxsim::platform
