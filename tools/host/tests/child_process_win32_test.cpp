// SPDX-License-Identifier: MIT
// The Win32 backend of the child process layer: inherited handles, exit
// codes, words that cannot be passed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_programs.h"

namespace rxsim::host {
namespace {

using std::chrono::seconds;

// Only the child's three standard handles reach it. The marker is the
// write end of a pipe, inheritable as a careless part of a host might leave
// it: once our copy is closed, its reader sees the pipe broken, unless the
// child holds a copy too.
TEST(ChildProcessWin32, OnlyTheStandardHandlesAreInherited) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE marker_read = nullptr;
  HANDLE marker_write = nullptr;
  ASSERT_TRUE(CreatePipe(&marker_read, &marker_write, &inheritable, 0));
  ChildProcess child;
  ChildPipes pipes;
  std::string error;
  // A pipe, the parent's own stream and a file: all three kinds of handle
  // that are passed on.
  const ChildSetup setup{{ChildStream::Pipe, {}}, {ChildStream::File, "NUL"}, {ChildStream::Inherit, {}}};
  ASSERT_TRUE(child.start({test_child_path(), "sleep"}, setup, pipes, error)) << error;
  CloseHandle(marker_write);
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(marker_read, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(marker_read);
  child.kill();
  EXPECT_TRUE(child.wait(Clock::now() + seconds(20)));
  close_pipe(pipes.input);
}

// A crash's exception code, or any code with the top bit set, is an exit
// status like any other, not a signal.
TEST(ChildProcessWin32, ExitCodesUseAllThirtyTwoBits) {
  ChildProcess child;
  ChildPipes pipes;
  std::string error;
  ASSERT_TRUE(child.start({test_child_path(), "exit", "3221225477"}, {}, pipes, error)) << error;
  ASSERT_TRUE(child.wait(Clock::now() + seconds(20)));
  EXPECT_EQ(child.status(), static_cast<int>(0xC0000005u));
  EXPECT_EQ(status_text(child.status()), "exit status 0xC0000005");
  close_pipe(pipes.input);
  close_pipe(pipes.output);
  close_pipe(pipes.error);
}

// Words that no command line can carry are refused before anything starts.
TEST(ChildProcessWin32, WordsThatCannotBePassedAreRefused) {
  struct Case {
    std::vector<std::string> command;
    const char* expected;
  };
  const Case cases[] = {
      {{test_child_path(), "args", "\xFF"}, "argument 2 is not valid UTF-8"},
      {{test_child_path(), std::string("a\0b", 3)}, "argument 1 holds a null character"},
      {{"quote\".exe"}, "the program name holds a quote"},
      {{test_child_path(), std::string(40000, 'x')}, "the command line is"},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    ChildPipes pipes;
    std::string error;
    EXPECT_FALSE(child.start(c.command, {}, pipes, error));
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    EXPECT_FALSE(child.started());
    EXPECT_EQ(pipes.input, NO_PIPE);
  }
}

}  // namespace
}  // namespace rxsim::host
