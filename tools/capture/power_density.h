// SPDX-License-Identifier: MIT
// Power spectra of the recorded samples, computed with FFTW: an average over
// the whole recording and a waterfall of averages over consecutive slices.
//
// Samples are int16 I/Q scaled by 1/32767, cut into back-to-back segments
// of `fft_size` samples and Hann-windowed. Levels are in dBFS, normalised so
// that a complex tone of amplitude 1.0 (full scale) reads 0 dBFS in its bin:
// a carrier's level reads as its amplitude.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rxsim::capture {

// Bins are in frequency order: bin k is at (k - fft_size / 2) * bin_hz from
// the centre, so the middle bin is the centre frequency.
struct Spectrum {
  double rate_hz = 0.0;
  std::vector<double> level_dbfs;

  std::size_t size() const { return level_dbfs.size(); }
  double bin_hz() const { return rate_hz / static_cast<double>(size()); }
  double offset_hz(double bin) const { return (bin - static_cast<double>(size() / 2)) * bin_hz(); }
};

struct Peak {
  double offset_hz = 0.0;  // from the centre, interpolated between bins
  double level_dbfs = 0.0;
  std::size_t bin = 0;
  std::string carrier;  // label of the scene carrier it belongs to, if any
};

class SpectrumAnalyzer {
 public:
  // REQUIRES: fft_size a power of two, at least 64. At most `max_lines`
  // waterfall lines are kept; beyond that neighbours are merged.
  SpectrumAnalyzer(std::size_t fft_size, double rate_hz, std::size_t max_lines = 2048);
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  // Adds packed int16 I/Q samples; segments run across calls.
  void add(std::span<const std::uint8_t> payload);

  std::size_t fft_size() const { return fft_size_; }
  std::uint64_t segments() const { return segments_; }
  // Samples covered by one waterfall line.
  std::uint64_t samples_per_line() const { return segments_per_line_ * fft_size_; }

  // The average over every whole segment so far; -inf levels are clamped.
  Spectrum average() const;
  // Waterfall lines in time order, each the average over its slice.
  std::vector<Spectrum> lines() const;

 private:
  struct Fft;
  void transform_segment();
  void merge_lines();

  std::size_t fft_size_;
  double rate_hz_;
  std::size_t max_lines_;
  std::unique_ptr<Fft> fft_;
  std::vector<double> window_;
  double window_sum_ = 0.0;
  std::size_t filled_ = 0;  // samples in the segment being gathered
  std::uint64_t segments_ = 0;
  std::vector<double> total_power_;  // summed over all segments, fft order
  std::uint64_t segments_per_line_;
  std::vector<std::vector<float>> line_power_;  // summed per line, fft order
  std::vector<std::uint64_t> line_segments_;
};

// How far a peak must stand above the median bin, the noise floor, to count:
// far enough that the floor's own ripple never does.
inline constexpr double PEAK_RISE_DB = 10.0;

// The strongest local maxima standing at least `min_rise_db` above the
// median level, strongest first, at least three bins apart.
std::vector<Peak> find_peaks(const Spectrum& spectrum, std::size_t count, double min_rise_db = PEAK_RISE_DB);

// Lowest level reported, for bins without any power.
inline constexpr double FLOOR_DBFS = -200.0;

}  // namespace rxsim::capture
