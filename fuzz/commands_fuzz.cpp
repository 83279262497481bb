// SPDX-License-Identifier: MIT
// Fuzzes the command handler on a settings record: each input is a run of
// command lines applied in order. Every line may change at most the one
// setting its command names, and only as that command allows.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "link/field.h"
#include "receiver.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "invariant broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Which fields differ between two records, as a bit set.
enum : unsigned { RATE = 1, CENTER = 2, LNA = 4, VGA = 8, PPM = 16, AMP = 32, AGC = 64, SCENE = 128 };

unsigned changed(const rxsim::ReceiverSettings& a, const rxsim::ReceiverSettings& b) {
  unsigned bits = 0;
  if (!same(a.rate_hz, b.rate_hz)) bits |= RATE;
  if (!same(a.center_hz, b.center_hz)) bits |= CENTER;
  if (!same(a.lna_db, b.lna_db)) bits |= LNA;
  if (!same(a.vga_db, b.vga_db)) bits |= VGA;
  if (!same(a.ppm, b.ppm)) bits |= PPM;
  if (a.amp_on != b.amp_on) bits |= AMP;
  if (a.agc_on != b.agc_on) bits |= AGC;
  if (a.scene != b.scene) bits |= SCENE;
  return bits;
}

void check_line(std::string_view line, rxsim::ReceiverSettings& settings, rxsim::RunningFlag& running) {
  const rxsim::ReceiverSettings before = settings;
  const bool was_running = running.load();
  const rxsim::CommandOutcome outcome = rxsim::apply_command(line, settings, running);
  const std::string_view name = rxsim::find_field(line, "t").value_or("");
  const std::string_view id = rxsim::find_field(line, "id").value_or("");

  unsigned allowed = 0;
  if (name == "rate") allowed = RATE;
  if (name == "tune") allowed = CENTER;
  if (name == "ppm") allowed = PPM;
  if (name == "agc") allowed = AGC;
  if (name == "set") {
    if (id == "lna") allowed = LNA;
    if (id == "vga") allowed = VGA;
    if (id == "amp") allowed = AMP;
    if (id == "scene") allowed = SCENE;
  }
  if ((changed(before, settings) & ~allowed) != 0) fail("a setting changed that the command does not name", line);
  if (running.load() != was_running && name != "start" && name != "stop") fail("running flag changed", line);

  // A stored number is exactly what the field gives, or the fallback.
  if (allowed == PPM) {
    const double expected = rxsim::parse_number(rxsim::find_field(line, "v")).value_or(0.0);
    if (!same(settings.ppm, expected)) fail("ppm differs from its field", line);
  }
  if (allowed == SCENE) {
    const auto v = rxsim::find_field(line, "v");
    if (settings.scene != (v ? std::string(*v) : std::string("all"))) fail("scene differs from its field", line);
  }

  const bool unknown_set = name == "set" && id != "lna" && id != "vga" && id != "amp" && id != "scene";
  if ((outcome.action == rxsim::CommandAction::UnknownControl) != unknown_set) fail("unknown control outcome", line);
  if ((outcome.action == rxsim::CommandAction::Open) != (name == "open")) fail("open outcome", line);
  if (unknown_set && !outcome.control_id.empty() &&
      (outcome.control_id.data() < line.data() ||
       outcome.control_id.data() + outcome.control_id.size() > line.data() + line.size())) {
    fail("control id outside the line", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rxsim::ReceiverSettings settings;
  rxsim::RunningFlag running{false};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string line(rest.substr(0, newline));
    check_line(line, settings, running);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return 0;
}
