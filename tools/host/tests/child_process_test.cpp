// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <thread>

namespace rxsim::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const ChildSetup PIPES{};  // every stream a pipe

// Starts `sh -c script` with pipes on all three streams.
struct ShellChild {
  explicit ShellChild(const std::string& script) {
    std::string error;
    started = child.start({"sh", "-c", script}, PIPES, pipes, error);
    EXPECT_TRUE(started) << error;
  }
  ~ShellChild() {
    close_pipe(pipes.input);
    close_pipe(pipes.output);
    close_pipe(pipes.error);
  }
  ChildProcess child;
  ChildPipes pipes;
  bool started = false;
};

TEST(ChildProcess, TellsExitStatusAndSignal) {
  ShellChild three("exit 3");
  ASSERT_TRUE(three.child.wait(Clock::now() + seconds(5)));
  EXPECT_EQ(three.child.status(), 3);
  EXPECT_EQ(status_text(three.child.status()), "exit status 3");

  ShellChild sleeper("sleep 30");
  EXPECT_FALSE(sleeper.child.wait(Clock::now() + milliseconds(50)));
  EXPECT_FALSE(sleeper.child.ended());
  sleeper.child.kill();
  ASSERT_TRUE(sleeper.child.wait(Clock::now() + seconds(5)));
  EXPECT_EQ(sleeper.child.status(), -SIGKILL);
  EXPECT_EQ(status_text(sleeper.child.status()), "ended by signal 9");
}

TEST(ChildProcess, FailedStartLeavesNothingOpen) {
  ChildProcess child;
  ChildPipes pipes;
  std::string error;
  EXPECT_FALSE(child.start({"/nonexistent/program"}, PIPES, pipes, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(pipes.input, NO_PIPE);
  EXPECT_EQ(pipes.output, NO_PIPE);
  EXPECT_FALSE(child.started());
}

// With SIGCHLD ignored the system reaps the child itself: the wait must see
// it gone at once (not time out and then signal a process ID that may have
// been handed on), and a later kill() must signal nothing.
TEST(ChildProcess, ChildReapedByTheSystemCountsAsEnded) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGCHLD, &ignore, &old);
  {
    ShellChild quick("exit 0");
    const auto start = Clock::now();
    EXPECT_TRUE(quick.child.wait(Clock::now() + seconds(5)));
    EXPECT_LT(Clock::now() - start, seconds(2));
    EXPECT_TRUE(quick.child.ended());
    EXPECT_EQ(quick.child.status(), std::nullopt);
    quick.child.kill();  // a no-op: nothing of ours is left to signal
  }
  sigaction(SIGCHLD, &old, nullptr);
}

// One thread waits while another kills: whichever reaps, the other sees it.
TEST(ChildProcess, WaitAndKillFromTwoThreads) {
  for (int round = 0; round < 20; ++round) {
    ShellChild sleeper("sleep 30");
    std::thread waiter([&] { EXPECT_TRUE(sleeper.child.wait(Clock::now() + seconds(10))); });
    std::this_thread::sleep_for(milliseconds(round % 3));
    sleeper.child.kill();
    EXPECT_TRUE(sleeper.child.wait(Clock::now() + seconds(10)));
    waiter.join();
    sleeper.child.kill();  // after reaping: ignored
    EXPECT_EQ(sleeper.child.status(), -SIGKILL);
  }
}

TEST(Pipes, ReadHonoursDeadlineAndEnd) {
  ShellChild echo("read line; echo \"got $line\"; sleep 0.2");
  std::uint8_t buffer[64];
  std::size_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(read_pipe(echo.pipes.output, buffer, got, Clock::now() + milliseconds(100)), PipeRead::TimedOut);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  ASSERT_TRUE(write_pipe(echo.pipes.input, "hello\n"));
  ASSERT_EQ(read_pipe(echo.pipes.output, buffer, got, Clock::now() + seconds(5)), PipeRead::Data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "got hello\n");
  EXPECT_EQ(read_pipe(echo.pipes.output, buffer, got), PipeRead::End);
  EXPECT_TRUE(echo.child.wait(Clock::now() + seconds(5)));
}

// Writing to a child that has gone fails with the reason and never raises
// SIGPIPE, whose default action would end this test program.
TEST(Pipes, WriteToAGoneReaderFailsWithoutSignal) {
  ShellChild gone("exit 0");
  ASSERT_TRUE(gone.child.wait(Clock::now() + seconds(5)));
  EXPECT_FALSE(write_pipe(gone.pipes.input, std::string(1 << 16, 'x')));
  EXPECT_EQ(last_pipe_error(), "Broken pipe");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(DeadlineAfter, NeverOverflowsTheClock) {
  const auto now = Clock::now();
  for (const double s : {-1.0, std::nan(""), 0.0}) {
    const auto deadline = deadline_after(s);
    EXPECT_LE(deadline, Clock::now()) << s;
  }
  for (const double s : {1e9, 9.3e12, std::numeric_limits<double>::infinity(),
                         static_cast<double>(std::numeric_limits<long>::max()) / 1e6}) {
    const auto deadline = deadline_after(s);
    EXPECT_GT(deadline, now + std::chrono::hours(24 * 365)) << s;
    EXPECT_LT(deadline, Clock::time_point::max()) << s;
  }
  const auto half = deadline_after(0.5) - now;
  EXPECT_GE(half, milliseconds(500));
  EXPECT_LT(half, seconds(2));
}

}  // namespace
}  // namespace rxsim::host
