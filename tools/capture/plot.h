// SPDX-License-Identifier: MIT
// The picture of a capture: the averaged power spectrum (with a peak hold)
// above a waterfall, time running downwards, drawn with Cairo to a PNG.
#pragma once

#include <string>
#include <vector>

#include "power_density.h"

namespace rxsim::capture {

inline constexpr int PLOT_WIDTH = 1280;
inline constexpr int PLOT_HEIGHT = 960;

struct PlotMarker {
  double offset_hz = 0.0;  // from the centre
  std::string label;
};

struct PlotInput {
  Spectrum average;
  std::vector<Spectrum> lines;  // waterfall, oldest first
  double center_hz = 0.0;
  double seconds_per_line = 0.0;  // stream time covered by one line
  std::string title;
  std::string subtitle;
  std::vector<PlotMarker> markers;  // the scene's carriers, drawn over the spectrum
};

// Draws PLOT_WIDTH x PLOT_HEIGHT pixels and writes them to `path` as PNG.
// False with a message in `error` when Cairo cannot draw or write.
[[nodiscard]] bool render_png(const PlotInput& input, const std::string& path, std::string& error);

}  // namespace rxsim::capture
