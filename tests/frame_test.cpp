// SPDX-License-Identifier: MIT
#include "link/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace rxsim {
namespace {

TEST(DeviceMessages, ExactTexts) {
  EXPECT_EQ(info_message(),
            R"x({"t":"info","name":"Demo receiver (simulated)","rates":[3200000,2400000,2048000,1024000],"range":[1000000,6000000000],"dc_spike":false})x");
  EXPECT_EQ(info_message().size(), 135u);
  EXPECT_EQ(log_message(), R"({"t":"log","text":"demo receiver ready"})");
  EXPECT_EQ(log_message().size(), 40u);
}

// Redirects this process's standard output into a pipe for the duration of
// a test and reads back what write_frame put there.
class CapturedStdout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    saved_ = dup(1);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(fds_[1], 1), 1);
    close(fds_[1]);
  }
  void TearDown() override {
    dup2(saved_, 1);
    close(saved_);
    close(fds_[0]);
  }
  // Restores stdout so that the read end sees the end of the data.
  std::vector<std::uint8_t> Collect() {
    dup2(saved_, 1);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (ssize_t n; (n = read(fds_[0], chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(CapturedStdout, HeaderAndPayloadGoOutUnchanged) {
  OutputChannel channel;
  const std::vector<std::uint8_t> payload = {0x0A, 0x0D, 0x0A, 0x00, 0xFF, 'x'};
  ASSERT_TRUE(write_frame(channel, FrameKind::Json, JSON_FLAGS, payload));
  ASSERT_TRUE(write_frame(channel, FrameKind::Iq, IQ_FLAGS, {}));
  const std::vector<std::uint8_t> expected = {'M', 'S', 'J', 0, 6, 0, 0, 0, 0x0A, 0x0D, 0x0A,
                                              0x00, 0xFF, 'x', 'M', 'S', 'I', 1, 0, 0, 0, 0};
  EXPECT_EQ(Collect(), expected);
}

TEST_F(CapturedStdout, LengthIsLittleEndian) {
  OutputChannel channel;
  const std::vector<std::uint8_t> payload(0x020304, 0x55);  // far more than a pipe holds
  std::thread writer([&] { EXPECT_TRUE(write_frame(channel, FrameKind::Iq, IQ_FLAGS, payload)); });
  std::vector<std::uint8_t> header(8);
  ASSERT_EQ(read(fds_[0], header.data(), 8), 8);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{'M', 'S', 'I', 1, 0x04, 0x03, 0x02, 0x00}));
  // Read exactly the payload the header announces while the writer is still
  // at it; standard output is restored only once the frame is complete.
  std::vector<std::uint8_t> rest;
  std::uint8_t chunk[65536];
  while (rest.size() < payload.size()) {
    const ssize_t n = read(fds_[0], chunk, std::min(sizeof chunk, payload.size() - rest.size()));
    if (n <= 0) break;
    rest.insert(rest.end(), chunk, chunk + n);
  }
  writer.join();
  EXPECT_EQ(rest, payload);
  EXPECT_EQ(Collect(), std::vector<std::uint8_t>{});  // nothing after the frame
}

TEST_F(CapturedStdout, ConcurrentWritersNeverInterleave) {
  OutputChannel channel;
  constexpr int FRAMES_PER_THREAD = 40;
  constexpr std::size_t PAYLOAD_BYTES = 100000;  // larger than a pipe's buffer
  std::vector<std::thread> writers;
  for (std::uint8_t t = 0; t < 3; ++t) {
    writers.emplace_back([&channel, t] {
      const std::vector<std::uint8_t> payload(PAYLOAD_BYTES, static_cast<std::uint8_t>('a' + t));
      for (int i = 0; i < FRAMES_PER_THREAD; ++i) {
        EXPECT_TRUE(write_frame(channel, FrameKind::Iq, IQ_FLAGS, payload));
      }
    });
  }
  std::vector<std::uint8_t> bytes;
  std::thread reader([&] {
    std::uint8_t chunk[65536];
    const std::size_t total = 3 * FRAMES_PER_THREAD * (8 + PAYLOAD_BYTES);
    while (bytes.size() < total) {
      const ssize_t n = read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  ASSERT_EQ(bytes.size(), 3 * FRAMES_PER_THREAD * (8 + PAYLOAD_BYTES));
  for (std::size_t at = 0; at < bytes.size(); at += 8 + PAYLOAD_BYTES) {
    ASSERT_EQ(bytes[at], 'M');
    const std::uint8_t fill = bytes[at + 8];
    for (std::size_t k = 0; k < PAYLOAD_BYTES; ++k) ASSERT_EQ(bytes[at + 8 + k], fill) << at;
  }
}

}  // namespace
}  // namespace rxsim
