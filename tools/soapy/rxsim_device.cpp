// SPDX-License-Identifier: MIT
// The device module: registers the driver key "rxsim" with SoapySDR. Each
// device is one simulator child process with one receive stream; the
// module speaks only the pipe protocol and never runs the synthesis itself.
#include <dlfcn.h>
#include <unistd.h>

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "rxsim_version.h"
#include "simulator_link.h"

namespace rxsim::soapy {

namespace {

using host::BlockRing;
using host::number_text;
using host::ReadResult;
using host::ReadStatus;
using host::RING_BLOCK_SAMPLES;
using host::SampleFormat;
using host::SimulatorLink;

constexpr const char* DRIVER_KEY = "rxsim";
constexpr const char* DEVICE_LABEL = "rxsim simulated receiver";
constexpr const char* DEVICE_SERIAL = "rxsim-simulated-0";

// The simulator's own settings at start; the getters return them until a
// setter has been called, since nothing is sent for them.
constexpr double DEFAULT_RATE_HZ = 2400000.0;
constexpr double DEFAULT_CENTER_HZ = 100000000.0;
constexpr double DEFAULT_LNA_DB = 16.0;
constexpr double DEFAULT_VGA_DB = 10.0;
constexpr double AMP_GAIN_DB = 14.0;
constexpr const char* DEFAULT_SCENE = "all";

constexpr std::size_t DEFAULT_RING_BLOCKS = 32;
constexpr double DEFAULT_WAIT_S = 5.0;

// Where the simulator is, unless the `path` argument says: the build tree's
// rxsim, then the one installed beside this module, then rxsim on PATH.
std::string simulator_path(const SoapySDR::Kwargs& args) {
  const auto given = args.find("path");
  if (given != args.end() && !given->second.empty()) return given->second;
#ifdef RXSIM_BUILD_TREE_BINARY
  if (access(RXSIM_BUILD_TREE_BINARY, X_OK) == 0) return RXSIM_BUILD_TREE_BINARY;
#endif
#ifdef RXSIM_MODULE_TO_BINARY
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&simulator_path), &info) != 0 && info.dli_fname != nullptr) {
    const std::string installed =
        (std::filesystem::path(info.dli_fname).parent_path() / RXSIM_MODULE_TO_BINARY).lexically_normal();
    if (access(installed.c_str(), X_OK) == 0) return installed;
  }
#endif
  return "rxsim";
}

double number_arg(const SoapySDR::Kwargs& args, const std::string& key, double fallback) {
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  // Whatever the application's locale: a point is the decimal point.
  double value = 0.0;
  const char* first = it->second.data();
  const char* last = first + it->second.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && value > 0 ? value : fallback;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

struct RxStream {
  SampleFormat format = SampleFormat::Cs16;
  bool active = false;
  bool end_logged = false;
};

class RxsimDevice : public SoapySDR::Device {
 public:
  explicit RxsimDevice(const SoapySDR::Kwargs& args) {
    path_ = simulator_path(args);
    const double wait_s = number_arg(args, "timeout", DEFAULT_WAIT_S);
    const auto blocks = static_cast<std::size_t>(number_arg(args, "buffers", DEFAULT_RING_BLOCKS));
    std::string error;
    link_ = SimulatorLink::open(path_, wait_s, std::max<std::size_t>(blocks, 2), error);
    if (!link_) throw std::runtime_error(std::string("rxsim: ") + error);
  }

  ~RxsimDevice() override {
    // Closing the input ends the simulator with status 0; anything else is
    // worth a line in the application's log.
    const std::optional<int> status = link_->close();
    if (status != 0) {
      SoapySDR::logf(SOAPY_SDR_WARNING, "rxsim: the simulator '%s' ended with %s", path_.c_str(),
                     status ? ("status " + std::to_string(*status)).c_str() : "an unknown status");
    }
  }

  // Identification.
  std::string getDriverKey() const override { return DRIVER_KEY; }
  std::string getHardwareKey() const override { return link_->description().name; }
  SoapySDR::Kwargs getHardwareInfo() const override {
    return {{"path", path_}, {"pid", std::to_string(link_->pid())}, {"serial", DEVICE_SERIAL},
            {"version", RXSIM_VERSION}};
  }

  // Channels.
  size_t getNumChannels(const int direction) const override { return direction == SOAPY_SDR_RX ? 1 : 0; }
  bool getFullDuplex(const int, const size_t) const override { return false; }
  std::vector<std::string> listAntennas(const int, const size_t) const override { return {"RX"}; }
  void setAntenna(const int, const size_t, const std::string&) override {}
  std::string getAntenna(const int, const size_t) const override { return "RX"; }

  // Sample rates, as the info message advertises them.
  std::vector<double> listSampleRates(const int, const size_t) const override {
    return link_->description().rates_hz;
  }
  SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override {
    std::vector<double> rates = link_->description().rates_hz;
    std::sort(rates.begin(), rates.end());
    SoapySDR::RangeList ranges;
    for (double r : rates) ranges.emplace_back(r, r);
    return ranges;
  }
  void setSampleRate(const int, const size_t, const double rate) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The simulator stores any value; the stream time follows the rate in force.
    if (send("{\"t\":\"rate\",\"hz\":" + number_text(rate) + "}")) {
      rate_hz_ = rate;
      link_->set_rate(rate);
    }
  }
  double getSampleRate(const int, const size_t) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return rate_hz_;
  }

  // Frequency: one component, "RF".
  std::vector<std::string> listFrequencies(const int, const size_t) const override { return {"RF"}; }
  SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override {
    return {SoapySDR::Range(link_->description().min_hz, link_->description().max_hz)};
  }
  SoapySDR::RangeList getFrequencyRange(const int direction, const size_t channel,
                                        const std::string& name) const override {
    if (name != "RF") throw std::invalid_argument("rxsim: no frequency component " + quoted(name));
    return getFrequencyRange(direction, channel);
  }
  void setFrequency(const int direction, const size_t channel, const double frequency,
                    const SoapySDR::Kwargs& args) override {
    setFrequency(direction, channel, "RF", frequency, args);
  }
  void setFrequency(const int, const size_t, const std::string& name, const double frequency,
                    const SoapySDR::Kwargs&) override {
    if (name != "RF") throw std::invalid_argument("rxsim: no frequency component " + quoted(name));
    std::lock_guard<std::mutex> guard(mutex_);
    if (send("{\"t\":\"tune\",\"hz\":" + number_text(frequency) + "}")) center_hz_ = frequency;
  }
  double getFrequency(const int, const size_t) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return center_hz_;
  }
  double getFrequency(const int direction, const size_t channel, const std::string& name) const override {
    if (name != "RF") throw std::invalid_argument("rxsim: no frequency component " + quoted(name));
    return getFrequency(direction, channel);
  }
  bool hasFrequencyCorrection(const int, const size_t) const override { return true; }
  void setFrequencyCorrection(const int, const size_t, const double ppm) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (send("{\"t\":\"ppm\",\"v\":" + number_text(ppm) + "}")) ppm_ = ppm;
  }
  double getFrequencyCorrection(const int, const size_t) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return ppm_;
  }

  // Gains: LNA and VGA take any value; AMP is the 14 dB amplifier, in or out.
  std::vector<std::string> listGains(const int, const size_t) const override { return {"LNA", "VGA", "AMP"}; }
  bool hasGainMode(const int, const size_t) const override { return true; }
  void setGainMode(const int, const size_t, const bool automatic) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (send(std::string("{\"t\":\"agc\",\"on\":") + (automatic ? "true" : "false") + "}"))
      agc_on_ = automatic;
  }
  bool getGainMode(const int, const size_t) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return agc_on_;
  }
  SoapySDR::Range getGainRange(const int, const size_t, const std::string& name) const override {
    if (name == "LNA") return SoapySDR::Range(0.0, 40.0, 1.0);
    if (name == "VGA") return SoapySDR::Range(0.0, 62.0, 1.0);
    if (name == "AMP") return SoapySDR::Range(0.0, AMP_GAIN_DB, AMP_GAIN_DB);
    throw std::invalid_argument("rxsim: no gain element " + quoted(name));
  }
  void setGain(const int, const size_t, const std::string& name, const double value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (name == "LNA") {
      if (send("{\"t\":\"set\",\"id\":\"lna\",\"v\":" + number_text(value) + "}")) lna_db_ = value;
    } else if (name == "VGA") {
      if (send("{\"t\":\"set\",\"id\":\"vga\",\"v\":" + number_text(value) + "}")) vga_db_ = value;
    } else if (name == "AMP") {
      // The nearer of its two settings.
      const bool on = value >= AMP_GAIN_DB / 2;
      if (send(std::string("{\"t\":\"set\",\"id\":\"amp\",\"v\":") + (on ? "true" : "false") + "}"))
        amp_on_ = on;
    } else {
      throw std::invalid_argument("rxsim: no gain element " + quoted(name));
    }
  }
  double getGain(const int, const size_t, const std::string& name) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (name == "LNA") return lna_db_;
    if (name == "VGA") return vga_db_;
    if (name == "AMP") return amp_on_ ? AMP_GAIN_DB : 0.0;
    throw std::invalid_argument("rxsim: no gain element " + quoted(name));
  }

  // Settings: which part of the scene is synthesised.
  SoapySDR::ArgInfoList getSettingInfo() const override {
    SoapySDR::ArgInfo scene;
    scene.key = "scene";
    scene.name = "Scene";
    scene.description = "Which part of the radio scene is synthesised";
    scene.type = SoapySDR::ArgInfo::STRING;
    scene.value = DEFAULT_SCENE;
    scene.options = {"all", "noise only", "carriers only"};
    return {scene};
  }
  void writeSetting(const std::string& key, const std::string& value) override {
    if (key != "scene") throw std::invalid_argument("rxsim: no setting " + quoted(key));
    // The text travels inside a quoted field of one command line.
    const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (!plain)
      throw std::invalid_argument(
          "rxsim: a scene text cannot hold quotes, backslashes or control characters");
    std::lock_guard<std::mutex> guard(mutex_);
    if (send("{\"t\":\"set\",\"id\":\"scene\",\"v\":\"" + value + "\"}")) scene_ = value;
  }
  std::string readSetting(const std::string& key) const override {
    if (key != "scene") throw std::invalid_argument("rxsim: no setting " + quoted(key));
    std::lock_guard<std::mutex> guard(mutex_);
    return scene_;
  }

  // Streaming.
  std::vector<std::string> getStreamFormats(const int, const size_t) const override {
    return {SOAPY_SDR_CS16, SOAPY_SDR_CF32};
  }
  std::string getNativeStreamFormat(const int, const size_t, double& full_scale) const override {
    full_scale = 32767.0;
    return SOAPY_SDR_CS16;
  }
  SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                const std::vector<size_t>& channels, const SoapySDR::Kwargs&) override {
    if (direction != SOAPY_SDR_RX) throw std::invalid_argument("rxsim: receive only");
    if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0)) {
      throw std::invalid_argument("rxsim: one channel, 0");
    }
    SampleFormat sample_format;
    if (format == SOAPY_SDR_CS16) {
      sample_format = SampleFormat::Cs16;
    } else if (format == SOAPY_SDR_CF32) {
      sample_format = SampleFormat::Cf32;
    } else {
      throw std::invalid_argument("rxsim: stream format " + quoted(format) + " not offered; CS16 or CF32");
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (stream_) throw std::runtime_error("rxsim: the device has one stream, and it is set up already");
    stream_ = std::make_unique<RxStream>();
    stream_->format = sample_format;
    return reinterpret_cast<SoapySDR::Stream*>(stream_.get());
  }
  void closeStream(SoapySDR::Stream* stream) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!owns(stream)) return;
    if (stream_->active) send("{\"t\":\"stop\"}");
    stream_.reset();
  }
  size_t getStreamMTU(SoapySDR::Stream*) const override { return RING_BLOCK_SAMPLES; }
  int activateStream(SoapySDR::Stream* stream, const int, const long long, const size_t) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!owns(stream)) return SOAPY_SDR_STREAM_ERROR;
    if (!send("{\"t\":\"start\"}")) return SOAPY_SDR_STREAM_ERROR;
    stream_->active = true;
    return 0;
  }
  int deactivateStream(SoapySDR::Stream* stream, const int, const long long) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!owns(stream)) return SOAPY_SDR_STREAM_ERROR;
    stream_->active = false;
    return send("{\"t\":\"stop\"}") ? 0 : SOAPY_SDR_STREAM_ERROR;
  }

  int readStream(SoapySDR::Stream* stream, void* const* buffs, const size_t num_elems, int& flags,
                 long long& time_ns, const long timeout_us) override {
    auto* s = reinterpret_cast<RxStream*>(stream);
    const ReadResult r = link_->ring().read(buffs[0], num_elems, s->format, deadline(timeout_us));
    return answer(*s, r, flags, time_ns);
  }

  size_t getNumDirectAccessBuffers(SoapySDR::Stream*) override { return link_->ring().slots(); }
  int getDirectAccessBufferAddrs(SoapySDR::Stream*, const size_t handle, void** buffs) override {
    if (handle >= link_->ring().slots()) return SOAPY_SDR_NOT_SUPPORTED;
    buffs[0] = link_->ring().slot_data(handle);
    return 0;
  }
  int acquireReadBuffer(SoapySDR::Stream* stream, size_t& handle, const void** buffs, int& flags,
                        long long& time_ns, const long timeout_us) override {
    auto* s = reinterpret_cast<RxStream*>(stream);
    // In place means as sent: int16 I/Q.
    if (s->format != SampleFormat::Cs16) return SOAPY_SDR_NOT_SUPPORTED;
    const std::uint8_t* data = nullptr;
    const ReadResult r = link_->ring().acquire(handle, data, deadline(timeout_us));
    buffs[0] = data;
    return answer(*s, r, flags, time_ns);
  }
  void releaseReadBuffer(SoapySDR::Stream*, const size_t handle) override { link_->ring().release(handle); }

 private:
  static BlockRing::Clock::time_point deadline(long timeout_us) {
    return BlockRing::Clock::now() + std::chrono::microseconds(std::max(0L, timeout_us));
  }

  // A ring result as SoapySDR's read calls return it.
  int answer(RxStream& stream, const ReadResult& r, int& flags, long long& time_ns) {
    flags = 0;
    switch (r.status) {
      case ReadStatus::Data:
        flags = SOAPY_SDR_HAS_TIME;
        time_ns = r.time_ns;
        return static_cast<int>(r.samples);
      case ReadStatus::Timeout:
        return SOAPY_SDR_TIMEOUT;
      case ReadStatus::Overflow:
        return SOAPY_SDR_OVERFLOW;
      case ReadStatus::Ended:
        if (!stream.end_logged) {
          stream.end_logged = true;
          SoapySDR::logf(SOAPY_SDR_ERROR, "rxsim: the stream ended: %s", link_->ring().end_reason().c_str());
        }
        return SOAPY_SDR_STREAM_ERROR;
    }
    return SOAPY_SDR_STREAM_ERROR;
  }

  bool owns(SoapySDR::Stream* stream) const {
    return stream_ && reinterpret_cast<RxStream*>(stream) == stream_.get();
  }

  // Sends one command; a simulator that no longer reads is logged, and the
  // setting is left as it was. REQUIRES: mutex_ held.
  bool send(const std::string& line) {
    std::string error;
    if (link_->send(line, error)) return true;
    SoapySDR::logf(SOAPY_SDR_ERROR, "rxsim: cannot send %s to the simulator '%s': %s", line.c_str(),
                   path_.c_str(), error.c_str());
    return false;
  }

  std::string path_;
  std::unique_ptr<SimulatorLink> link_;

  mutable std::mutex mutex_;
  // State below is protected by mutex_: what was last set, which is what the
  // simulator holds.
  double rate_hz_ = DEFAULT_RATE_HZ;
  double center_hz_ = DEFAULT_CENTER_HZ;
  double ppm_ = 0.0;
  double lna_db_ = DEFAULT_LNA_DB;
  double vga_db_ = DEFAULT_VGA_DB;
  bool amp_on_ = false;
  bool agc_on_ = false;
  std::string scene_ = DEFAULT_SCENE;
  std::unique_ptr<RxStream> stream_;
};

SoapySDR::KwargsList find_rxsim(const SoapySDR::Kwargs& args) {
  const auto serial = args.find("serial");
  if (serial != args.end() && serial->second != DEVICE_SERIAL) return {};
  SoapySDR::Kwargs device{{"driver", DRIVER_KEY}, {"label", DEVICE_LABEL}, {"serial", DEVICE_SERIAL}};
  const auto path = args.find("path");
  if (path != args.end()) device["path"] = path->second;
  return {device};
}

SoapySDR::Device* make_rxsim(const SoapySDR::Kwargs& args) { return new RxsimDevice(args); }

const SoapySDR::Registry register_rxsim(DRIVER_KEY, &find_rxsim, &make_rxsim, SOAPY_SDR_ABI_VERSION);

}  // namespace

}  // namespace rxsim::soapy
