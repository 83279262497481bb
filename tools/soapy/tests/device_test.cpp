// SPDX-License-Identifier: MIT
// The module through SoapySDR's own C++ interface, loaded from the build
// tree (SOAPY_SDR_PLUGIN_PATH): direct buffer access, a simulator that ends
// mid-stream, and the one-stream rule. Built into the sanitizer builds too.
#include <gtest/gtest.h>
#include <signal.h>

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MTU = 32768;
constexpr long WAIT_US = 5000000;

struct Opened {
  SoapySDR::Device* device = nullptr;
  SoapySDR::Stream* stream = nullptr;
  ~Opened() {
    if (stream != nullptr) device->closeStream(stream);
    if (device != nullptr) SoapySDR::Device::unmake(device);
  }
};

void Open(Opened& o, const SoapySDR::Kwargs& args, const std::string& format) {
  o.device = SoapySDR::Device::make(args);
  o.stream = o.device->setupStream(SOAPY_SDR_RX, format);
  ASSERT_EQ(o.device->activateStream(o.stream), 0);
}

TEST(SoapyDevice, DirectAccessGivesTheBlocksReadStreamGives) {
  std::vector<std::int16_t> copied(3 * 2 * MTU);
  std::vector<long long> copied_ns;
  {
    Opened o;
    Open(o, {{"driver", "rxsim"}}, SOAPY_SDR_CS16);
    for (std::size_t got = 0; got < 3 * MTU;) {
      void* buffs[] = {copied.data() + 2 * got};
      int flags = 0;
      long long ns = 0;
      const int n = o.device->readStream(o.stream, buffs, MTU, flags, ns, WAIT_US);
      ASSERT_GT(n, 0);
      copied_ns.push_back(ns);
      got += static_cast<std::size_t>(n);
    }
  }
  Opened o;
  Open(o, {{"driver", "rxsim"}}, SOAPY_SDR_CS16);
  ASSERT_GE(o.device->getNumDirectAccessBuffers(o.stream), 2u);
  for (std::size_t block = 0; block < 3; ++block) {
    std::size_t handle = 0;
    const void* buffs[1] = {};
    int flags = 0;
    long long ns = -1;
    ASSERT_EQ(o.device->acquireReadBuffer(o.stream, handle, buffs, flags, ns, WAIT_US),
              static_cast<int>(MTU));
    EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    EXPECT_EQ(ns, copied_ns[block]);
    void* addrs[1] = {};
    ASSERT_EQ(o.device->getDirectAccessBufferAddrs(o.stream, handle, addrs), 0);
    EXPECT_EQ(addrs[0], buffs[0]);
    EXPECT_EQ(std::memcmp(buffs[0], copied.data() + block * 2 * MTU, 4 * MTU), 0) << "block " << block;
    o.device->releaseReadBuffer(o.stream, handle);
  }
}

TEST(SoapyDevice, DirectAccessIsForCs16AndOneStreamPerDevice) {
  Opened o;
  Open(o, {{"driver", "rxsim"}}, SOAPY_SDR_CF32);
  std::size_t handle = 0;
  const void* buffs[1] = {};
  int flags = 0;
  long long ns = 0;
  EXPECT_EQ(o.device->acquireReadBuffer(o.stream, handle, buffs, flags, ns, WAIT_US),
            SOAPY_SDR_NOT_SUPPORTED);
  EXPECT_THROW(o.device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16), std::runtime_error);
  EXPECT_THROW(o.device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS8), std::invalid_argument);
}

std::size_t ThreadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST(SoapyDevice, ReadWaitsItsTimeoutAndClosingLeavesNoChildOrThread) {
  // A sanitizer's runtime may start a helper thread with the process's
  // first thread; let that happen before counting.
  std::thread([] {}).join();
  const std::size_t threads_before = ThreadCount();
  SoapySDR::Device* device = SoapySDR::Device::make(SoapySDR::Kwargs{{"driver", "rxsim"}});
  const pid_t pid = std::stoi(device->getHardwareInfo()["pid"]);
  SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32);
  std::vector<float> buffer(2 * MTU);
  void* buffs[] = {buffer.data()};
  int flags = 0;
  long long ns = 0;
  // Not yet started: nothing comes, and the read gives up at its timeout.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device->readStream(stream, buffs, MTU, flags, ns, 100000), SOAPY_SDR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(2));
  ASSERT_EQ(device->activateStream(stream), 0);
  EXPECT_GT(device->readStream(stream, buffs, MTU, flags, ns, WAIT_US), 0);
  device->deactivateStream(stream);
  device->closeStream(stream);
  SoapySDR::Device::unmake(device);
  // Reaped, not a zombie: the process id is gone.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(SoapyDevice, SimulatorEndingMidStreamIsAStreamError) {
  // The simulator with its output cut after some 400 kB (dd counts a short
  // read as a whole block, so a few blocks and then a cut somewhere).
  const auto script = std::filesystem::temp_directory_path() / ("rxsim_cut_" + std::to_string(getpid()));
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << RXSIM_BINARY << " | dd bs=65536 count=400000 iflag=count_bytes status=none\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Opened o;
  Open(o, {{"driver", "rxsim"}, {"path", script.string()}}, SOAPY_SDR_CS16);
  std::vector<std::int16_t> buffer(2 * MTU);
  void* buffs[] = {buffer.data()};
  int blocks = 0;
  int n = 0;
  for (;;) {
    int flags = 0;
    long long ns = 0;
    n = o.device->readStream(o.stream, buffs, MTU, flags, ns, WAIT_US);
    if (n <= 0) break;
    ++blocks;
  }
  std::filesystem::remove(script);
  EXPECT_EQ(n, SOAPY_SDR_STREAM_ERROR);
  EXPECT_GE(blocks, 1);
}

}  // namespace
