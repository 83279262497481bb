// SPDX-License-Identifier: MIT
#include "plot.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace rxsim::capture {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb BACKGROUND{0.07, 0.08, 0.10};
constexpr Rgb PANEL{0.015, 0.015, 0.03};
constexpr Rgb GRID{0.24, 0.26, 0.31};
constexpr Rgb TEXT{0.91, 0.92, 0.94};
constexpr Rgb MUTED{0.62, 0.65, 0.70};
constexpr Rgb AVERAGE{0.35, 0.80, 1.00};
constexpr Rgb HOLD{1.00, 0.62, 0.22};
constexpr Rgb MARKER{0.50, 0.92, 0.55};

struct Rect {
  double x, y, w, h;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

constexpr Rect SPECTRUM{86, 82, 1084, 250};
constexpr Rect WATERFALL{86, 364, 1084, 530};
constexpr Rect COLOUR_BAR{1192, 364, 18, 530};

// A perceptually even dark-to-bright map (black, purple, red, orange,
// pale yellow): faint signals stay visible and strong ones stand out.
constexpr std::array<std::array<unsigned char, 3>, 11> COLOUR_MAP{{
    {0, 0, 4},
    {22, 11, 57},
    {66, 10, 104},
    {106, 23, 110},
    {147, 38, 103},
    {188, 55, 84},
    {221, 81, 58},
    {243, 120, 25},
    {252, 165, 10},
    {246, 215, 70},
    {252, 255, 164},
}};

Rgb colour_at(double u) {
  u = std::clamp(std::isnan(u) ? 0.0 : u, 0.0, 1.0) * static_cast<double>(COLOUR_MAP.size() - 1);
  const std::size_t k = std::min(static_cast<std::size_t>(u), COLOUR_MAP.size() - 2);
  const double f = u - static_cast<double>(k);
  const auto& a = COLOUR_MAP[k];
  const auto& b = COLOUR_MAP[k + 1];
  return {(a[0] + (b[0] - a[0]) * f) / 255.0, (a[1] + (b[1] - a[1]) * f) / 255.0,
          (a[2] + (b[2] - a[2]) * f) / 255.0};
}

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Text anchored at (x, y) on its baseline; `align` 0 left, 0.5 centred, 1 right.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, Rgb colour, double align = 0.0,
          bool bold = false) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, s.c_str(), &extents);
  set_colour(cr, colour);
  cairo_move_to(cr, x - extents.x_advance * align, y);
  cairo_show_text(cr, s.c_str());
}

void vertical_text(cairo_t* cr, double x, double y, const std::string& s, double size, Rgb colour) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, s, size, colour, 0.5);
  cairo_restore(cr);
}

// 1, 2 or 5 times a power of ten, giving about `ticks` steps over `span`.
double nice_step(double span, double ticks) {
  const double raw = span / ticks;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw) return m * magnitude;
  }
  return 10.0 * magnitude;
}

int decimals_for(double step) {
  return std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
}

std::string fixed(double value, int decimals) {
  char s[48];
  std::snprintf(s, sizeof s, "%.*f", decimals, value);
  return s;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return FLOOR_DBFS;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// For each pixel column, the strongest of the bins it covers, so that a
// carrier one bin wide never falls between columns.
std::vector<double> column_max(const std::vector<double>& bins, int width) {
  std::vector<double> columns(static_cast<std::size_t>(width), FLOOR_DBFS);
  const std::size_t n = bins.size();
  if (n == 0) return columns;
  for (int x = 0; x < width; ++x) {
    const std::size_t b0 = static_cast<std::size_t>(x) * n / static_cast<std::size_t>(width);
    const std::size_t b1 =
        std::max(b0 + 1, static_cast<std::size_t>(x + 1) * n / static_cast<std::size_t>(width));
    double m = FLOOR_DBFS;
    for (std::size_t b = b0; b < b1 && b < n; ++b) m = std::max(m, bins[b]);
    columns[static_cast<std::size_t>(x)] = m;
  }
  return columns;
}

struct FrequencyAxis {
  bool valid = false;
  double low_hz = 0.0;  // left edge of the first bin
  double span_hz = 0.0;
  double x_of(double hz) const { return SPECTRUM.x + (hz - low_hz) / span_hz * SPECTRUM.w; }
};

FrequencyAxis frequency_axis(const PlotInput& input) {
  FrequencyAxis axis;
  const double rate = input.average.rate_hz;
  axis.valid =
      std::isfinite(rate) && rate > 0.0 && std::isfinite(input.center_hz) && input.average.size() > 0;
  if (!axis.valid) return axis;
  axis.span_hz = rate;
  axis.low_hz = input.center_hz + input.average.offset_hz(-0.5);
  return axis;
}

void draw_frequency_ticks(cairo_t* cr, const FrequencyAxis& axis, double label_y, bool labels) {
  if (!axis.valid) return;
  const double step = nice_step(axis.span_hz, 12.0);
  const int decimals = decimals_for(step / 1e6);
  for (double f = std::ceil(axis.low_hz / step) * step; f <= axis.low_hz + axis.span_hz; f += step) {
    const double x = std::round(axis.x_of(f)) + 0.5;
    set_colour(cr, GRID, 0.8);
    cairo_set_line_width(cr, 1.0);
    cairo_move_to(cr, x, SPECTRUM.y);
    cairo_line_to(cr, x, SPECTRUM.bottom());
    cairo_stroke(cr);
    set_colour(cr, MUTED);
    cairo_move_to(cr, x, WATERFALL.bottom());
    cairo_line_to(cr, x, WATERFALL.bottom() + 5);
    cairo_move_to(cr, x, SPECTRUM.bottom());
    cairo_line_to(cr, x, SPECTRUM.bottom() + 5);
    cairo_stroke(cr);
    if (labels) {
      text(cr, x, SPECTRUM.bottom() + 18, fixed(f / 1e6, decimals), 11, MUTED, 0.5);
      text(cr, x, label_y, fixed(f / 1e6, decimals), 11, MUTED, 0.5);
    }
  }
}

void draw_spectrum(cairo_t* cr, const PlotInput& input, const FrequencyAxis& axis) {
  const int width = static_cast<int>(SPECTRUM.w);
  const std::vector<double> average = column_max(input.average.level_dbfs, width);
  std::vector<double> hold_bins(input.average.size(), FLOOR_DBFS);
  for (const Spectrum& line : input.lines) {
    for (std::size_t k = 0; k < hold_bins.size() && k < line.size(); ++k) {
      hold_bins[k] = std::max(hold_bins[k], line.level_dbfs[k]);
    }
  }
  const std::vector<double> hold = column_max(hold_bins, width);

  double top_db = 0.0, bottom_db = -140.0;
  const double highest = std::max(*std::max_element(average.begin(), average.end()),
                                  *std::max_element(hold.begin(), hold.end()));
  if (highest > FLOOR_DBFS) {
    top_db = std::ceil((highest + 6.0) / 10.0) * 10.0;
    bottom_db = std::floor((median_of(input.average.level_dbfs) - 12.0) / 10.0) * 10.0;
    if (top_db - bottom_db < 40.0) bottom_db = top_db - 40.0;
  }
  const auto y_of = [&](double db) {
    const double u = (std::clamp(db, bottom_db, top_db) - bottom_db) / (top_db - bottom_db);
    return SPECTRUM.bottom() - u * SPECTRUM.h;
  };

  set_colour(cr, PANEL);
  cairo_rectangle(cr, SPECTRUM.x, SPECTRUM.y, SPECTRUM.w, SPECTRUM.h);
  cairo_fill(cr);

  const double db_step = top_db - bottom_db > 100.0 ? 20.0 : 10.0;
  for (double db = std::ceil(bottom_db / db_step) * db_step; db <= top_db + 1e-9; db += db_step) {
    const double y = std::round(y_of(db)) + 0.5;
    set_colour(cr, GRID, 0.8);
    cairo_set_line_width(cr, 1.0);
    cairo_move_to(cr, SPECTRUM.x, y);
    cairo_line_to(cr, SPECTRUM.right(), y);
    cairo_stroke(cr);
    text(cr, SPECTRUM.x - 8, y + 4, fixed(db, 0), 11, MUTED, 1.0);
  }
  draw_frequency_ticks(cr, axis, WATERFALL.bottom() + 20, true);

  cairo_save(cr);
  cairo_rectangle(cr, SPECTRUM.x, SPECTRUM.y, SPECTRUM.w, SPECTRUM.h);
  cairo_clip(cr);
  // Peak hold under the average, the average with a faint fill below it.
  // Each runs through one value per pixel column.
  const auto trace = [&](const std::vector<double>& columns) {
    for (std::size_t x = 0; x < columns.size(); ++x) {
      cairo_line_to(cr, SPECTRUM.x + static_cast<double>(x) + 0.5, y_of(columns[x]));
    }
  };
  cairo_set_line_width(cr, 1.0);
  set_colour(cr, HOLD, 0.85);
  cairo_new_path(cr);
  trace(hold);
  cairo_stroke(cr);
  cairo_move_to(cr, SPECTRUM.x, SPECTRUM.bottom());
  trace(average);
  cairo_line_to(cr, SPECTRUM.right(), SPECTRUM.bottom());
  cairo_close_path(cr);
  set_colour(cr, AVERAGE, 0.18);
  cairo_fill(cr);
  cairo_new_path(cr);
  trace(average);
  set_colour(cr, AVERAGE);
  cairo_set_line_width(cr, 1.3);
  cairo_stroke(cr);

  // The scene's carriers where the ground truth puts them.
  if (axis.valid) {
    int row = 0;
    for (const PlotMarker& marker : input.markers) {
      const double x = std::round(axis.x_of(input.center_hz + marker.offset_hz)) + 0.5;
      const double dashes[] = {4.0, 4.0};
      cairo_set_dash(cr, dashes, 2, 0.0);
      set_colour(cr, MARKER, 0.55);
      cairo_set_line_width(cr, 1.0);
      cairo_move_to(cr, x, SPECTRUM.y);
      cairo_line_to(cr, x, SPECTRUM.bottom());
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0.0);
      const bool left = x > SPECTRUM.x + SPECTRUM.w * 0.75;
      text(cr, left ? x - 6 : x + 6, SPECTRUM.y + 16 + 15 * row, marker.label, 11, MARKER, left ? 1.0 : 0.0);
      ++row;
    }
  }
  cairo_restore(cr);

  // Legend.
  const double lx = SPECTRUM.right() - 190, ly = SPECTRUM.y + 10;
  set_colour(cr, PANEL, 0.8);
  cairo_rectangle(cr, lx, ly, 180, 42);
  cairo_fill(cr);
  for (int k = 0; k < 2; ++k) {
    const double y = ly + 15 + 17 * k;
    set_colour(cr, k == 0 ? AVERAGE : HOLD);
    cairo_set_line_width(cr, 2.0);
    cairo_move_to(cr, lx + 10, y - 4);
    cairo_line_to(cr, lx + 34, y - 4);
    cairo_stroke(cr);
    text(cr, lx + 42, y, k == 0 ? "average" : "peak hold (per line)", 11, TEXT);
  }

  set_colour(cr, GRID);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, SPECTRUM.x + 0.5, SPECTRUM.y + 0.5, SPECTRUM.w - 1, SPECTRUM.h - 1);
  cairo_stroke(cr);
  vertical_text(cr, SPECTRUM.x - 48, SPECTRUM.y + SPECTRUM.h / 2, "Power (dBFS)", 12, TEXT);
}

void draw_waterfall(cairo_t* cr, const PlotInput& input, const FrequencyAxis& axis) {
  const int width = static_cast<int>(WATERFALL.w);
  const int height = static_cast<int>(WATERFALL.h);
  std::vector<std::vector<double>> columns;
  columns.reserve(input.lines.size());
  std::vector<double> all;
  for (const Spectrum& line : input.lines) {
    columns.push_back(column_max(line.level_dbfs, width));
    all.insert(all.end(), columns.back().begin(), columns.back().end());
  }
  // The colour scale runs from a little under the typical (noise) level to
  // the strongest signal.
  double low_db = -140.0, high_db = 0.0;
  if (!all.empty()) {
    high_db = std::ceil(*std::max_element(all.begin(), all.end()) / 5.0) * 5.0;
    low_db = std::floor((median_of(all) - 6.0) / 5.0) * 5.0;
    if (high_db - low_db < 30.0) low_db = high_db - 30.0;
  }

  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const std::size_t lines = columns.size();
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    if (lines == 0) {
      for (int x = 0; x < width; ++x) row[x] = 0;
      continue;
    }
    // Stretch few lines over many rows; with more lines than rows keep the
    // strongest, so that short bursts survive.
    const std::size_t l0 = static_cast<std::size_t>(y) * lines / static_cast<std::size_t>(height);
    const std::size_t l1 =
        std::max(l0 + 1, static_cast<std::size_t>(y + 1) * lines / static_cast<std::size_t>(height));
    for (int x = 0; x < width; ++x) {
      double m = FLOOR_DBFS;
      for (std::size_t l = l0; l < l1 && l < lines; ++l)
        m = std::max(m, columns[l][static_cast<std::size_t>(x)]);
      const Rgb c = colour_at((m - low_db) / (high_db - low_db));
      row[x] = static_cast<std::uint32_t>(std::lround(c.r * 255)) << 16 |
               static_cast<std::uint32_t>(std::lround(c.g * 255)) << 8 |
               static_cast<std::uint32_t>(std::lround(c.b * 255));
    }
  }
  cairo_surface_mark_dirty(image);
  cairo_set_source_surface(cr, image, WATERFALL.x, WATERFALL.y);
  cairo_paint(cr);
  cairo_surface_destroy(image);

  set_colour(cr, GRID);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, WATERFALL.x + 0.5, WATERFALL.y + 0.5, WATERFALL.w - 1, WATERFALL.h - 1);
  cairo_stroke(cr);

  // Time downwards, in seconds of stream time.
  const double total_s = input.seconds_per_line * static_cast<double>(lines);
  if (std::isfinite(total_s) && total_s > 0.0) {
    const double step = nice_step(total_s, 8.0);
    const int decimals = decimals_for(step);
    for (double t = 0.0; t <= total_s + 1e-12; t += step) {
      const double y = std::round(WATERFALL.y + t / total_s * WATERFALL.h) + 0.5;
      set_colour(cr, MUTED);
      cairo_move_to(cr, WATERFALL.x - 5, y);
      cairo_line_to(cr, WATERFALL.x, y);
      cairo_stroke(cr);
      text(cr, WATERFALL.x - 8, y + 4, fixed(t, decimals), 11, MUTED, 1.0);
    }
  }
  vertical_text(cr, WATERFALL.x - 48, WATERFALL.y + WATERFALL.h / 2, "Time (s)", 12, TEXT);
  text(cr, WATERFALL.x + WATERFALL.w / 2, WATERFALL.bottom() + 44,
       axis.valid ? "Frequency (MHz)" : "Frequency (no axis: the sample rate is not positive)", 12, TEXT,
       0.5);

  // Colour bar with its scale.
  for (int y = 0; y < static_cast<int>(COLOUR_BAR.h); ++y) {
    set_colour(cr, colour_at(1.0 - (y + 0.5) / COLOUR_BAR.h));
    cairo_rectangle(cr, COLOUR_BAR.x, COLOUR_BAR.y + y, COLOUR_BAR.w, 1);
    cairo_fill(cr);
  }
  set_colour(cr, GRID);
  cairo_rectangle(cr, COLOUR_BAR.x + 0.5, COLOUR_BAR.y + 0.5, COLOUR_BAR.w - 1, COLOUR_BAR.h - 1);
  cairo_stroke(cr);
  const double db_step = nice_step(high_db - low_db, 8.0);
  for (double db = std::ceil(low_db / db_step) * db_step; db <= high_db + 1e-9; db += db_step) {
    const double y =
        std::round(COLOUR_BAR.bottom() - (db - low_db) / (high_db - low_db) * COLOUR_BAR.h) + 0.5;
    set_colour(cr, MUTED);
    cairo_move_to(cr, COLOUR_BAR.right(), y);
    cairo_line_to(cr, COLOUR_BAR.right() + 4, y);
    cairo_stroke(cr);
    text(cr, COLOUR_BAR.right() + 7, y + 4, fixed(db, 0), 11, MUTED);
  }
  text(cr, COLOUR_BAR.x + COLOUR_BAR.w / 2, COLOUR_BAR.y - 10, "dBFS", 11, TEXT, 0.5);
}

}  // namespace

bool render_png(const PlotInput& input, const std::string& path, std::string& error) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, PLOT_WIDTH, PLOT_HEIGHT);
  cairo_t* cr = cairo_create(surface);
  set_colour(cr, BACKGROUND);
  cairo_paint(cr);

  text(cr, SPECTRUM.x, 32, input.title, 18, TEXT, 0.0, true);
  text(cr, SPECTRUM.x, 56, input.subtitle, 12, MUTED);
  text(cr, PLOT_WIDTH - 16, 32, "rxsim-capture", 12, MUTED, 1.0);

  const FrequencyAxis axis = frequency_axis(input);
  draw_spectrum(cr, input, axis);
  draw_waterfall(cr, input, axis);

  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    error = "cannot write '" + path + "': " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace rxsim::capture
