// SPDX-License-Identifier: MIT
#include "power_density.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

namespace rxsim::capture {

namespace {

constexpr double FULL_SCALE = 32767.0;
// A waterfall line covers about this many samples until lines are merged.
constexpr std::size_t LINE_SAMPLES = 16384;
constexpr std::size_t PEAK_SPACING_BINS = 3;

double to_dbfs(double power) {
  if (!(power > 0.0)) return FLOOR_DBFS;
  return std::max(FLOOR_DBFS, 10.0 * std::log10(power));
}

std::int16_t sample_at(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

struct SpectrumAnalyzer::Fft {
  explicit Fft(std::size_t n)
      : in(fftw_alloc_complex(n)),
        out(fftw_alloc_complex(n)),
        plan(fftw_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE)) {}
  ~Fft() {
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
  }
  fftw_complex* in;
  fftw_complex* out;
  fftw_plan plan;
};

SpectrumAnalyzer::SpectrumAnalyzer(std::size_t fft_size, double rate_hz, std::size_t max_lines)
    : fft_size_(fft_size),
      rate_hz_(rate_hz),
      max_lines_(std::max<std::size_t>(2, max_lines & ~std::size_t{1})),
      fft_(std::make_unique<Fft>(fft_size)),
      window_(fft_size),
      total_power_(fft_size, 0.0),
      segments_per_line_(std::max<std::size_t>(1, LINE_SAMPLES / fft_size)) {
  constexpr double TWO_PI = 6.283185307179586;
  for (std::size_t n = 0; n < fft_size; ++n) {
    window_[n] = 0.5 - 0.5 * std::cos(TWO_PI * static_cast<double>(n) / static_cast<double>(fft_size));
    window_sum_ += window_[n];
  }
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

void SpectrumAnalyzer::add(std::span<const std::uint8_t> payload) {
  for (std::size_t k = 0; k + 4 <= payload.size(); k += 4) {
    const double i = sample_at(&payload[k]) / FULL_SCALE;
    const double q = sample_at(&payload[k + 2]) / FULL_SCALE;
    fft_->in[filled_][0] = i * window_[filled_];
    fft_->in[filled_][1] = q * window_[filled_];
    if (++filled_ == fft_size_) {
      transform_segment();
      filled_ = 0;
    }
  }
}

void SpectrumAnalyzer::transform_segment() {
  fftw_execute(fft_->plan);
  if (line_segments_.empty() || line_segments_.back() == segments_per_line_) {
    if (line_power_.size() == max_lines_) merge_lines();
    line_power_.emplace_back(fft_size_, 0.0f);
    line_segments_.push_back(0);
  }
  std::vector<float>& line = line_power_.back();
  for (std::size_t k = 0; k < fft_size_; ++k) {
    const double power = fft_->out[k][0] * fft_->out[k][0] + fft_->out[k][1] * fft_->out[k][1];
    total_power_[k] += power;
    line[k] += static_cast<float>(power);
  }
  ++line_segments_.back();
  ++segments_;
}

void SpectrumAnalyzer::merge_lines() {
  // Every line is full here and their number is even: pairs become one.
  const std::size_t half = line_power_.size() / 2;
  for (std::size_t n = 0; n < half; ++n) {
    std::vector<float>& merged = line_power_[2 * n];
    const std::vector<float>& second = line_power_[2 * n + 1];
    for (std::size_t k = 0; k < fft_size_; ++k) merged[k] += second[k];
    line_segments_[n] = line_segments_[2 * n] + line_segments_[2 * n + 1];
    if (n != 2 * n) line_power_[n] = std::move(merged);
  }
  line_power_.resize(half);
  line_segments_.resize(half);
  segments_per_line_ *= 2;
}

Spectrum SpectrumAnalyzer::average() const {
  Spectrum spectrum;
  spectrum.rate_hz = rate_hz_;
  spectrum.level_dbfs.resize(fft_size_, FLOOR_DBFS);
  if (segments_ == 0) return spectrum;
  const double scale = 1.0 / (static_cast<double>(segments_) * window_sum_ * window_sum_);
  for (std::size_t k = 0; k < fft_size_; ++k) {
    spectrum.level_dbfs[(k + fft_size_ / 2) % fft_size_] = to_dbfs(total_power_[k] * scale);
  }
  return spectrum;
}

std::vector<Spectrum> SpectrumAnalyzer::lines() const {
  std::vector<Spectrum> lines(line_power_.size());
  for (std::size_t n = 0; n < line_power_.size(); ++n) {
    lines[n].rate_hz = rate_hz_;
    lines[n].level_dbfs.resize(fft_size_);
    const double scale = 1.0 / (static_cast<double>(line_segments_[n]) * window_sum_ * window_sum_);
    for (std::size_t k = 0; k < fft_size_; ++k) {
      lines[n].level_dbfs[(k + fft_size_ / 2) % fft_size_] = to_dbfs(line_power_[n][k] * scale);
    }
  }
  return lines;
}

std::vector<Peak> find_peaks(const Spectrum& spectrum, std::size_t count, double min_rise_db) {
  const std::vector<double>& level = spectrum.level_dbfs;
  std::vector<Peak> peaks;
  if (level.size() < 3 || count == 0) return peaks;
  std::vector<double> sorted = level;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double threshold = sorted[sorted.size() / 2] + min_rise_db;

  std::vector<std::size_t> candidates;
  for (std::size_t k = 1; k + 1 < level.size(); ++k) {
    if (level[k] > level[k - 1] && level[k] >= level[k + 1] && level[k] >= threshold) {
      candidates.push_back(k);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return level[a] > level[b]; });
  for (std::size_t k : candidates) {
    if (peaks.size() == count) break;
    const bool near_stronger = std::any_of(peaks.begin(), peaks.end(), [&](const Peak& p) {
      return (k > p.bin ? k - p.bin : p.bin - k) < PEAK_SPACING_BINS;
    });
    if (near_stronger) continue;
    // A parabola through the three levels around the maximum places the
    // peak between bins.
    const double a = level[k - 1], b = level[k], c = level[k + 1];
    const double curve = a - 2.0 * b + c;
    const double delta = curve < 0.0 ? 0.5 * (a - c) / curve : 0.0;
    peaks.push_back({spectrum.offset_hz(static_cast<double>(k) + delta), b - 0.25 * (a - c) * delta, k, {}});
  }
  return peaks;
}

}  // namespace rxsim::capture
