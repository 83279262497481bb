// SPDX-License-Identifier: MIT
#include "gain.h"

#include <cstdlib>

namespace rxsim::tcp {

int nearest_gain(std::int32_t tenth_db) {
  const auto gains = TUNER.gains_tenth_db;
  int best = gains.front();
  for (int g : gains) {
    // Differences in 64 bits: a parameter near the int32 limits must not wrap.
    const std::int64_t d = std::llabs(std::int64_t{g} - tenth_db);
    const std::int64_t d_best = std::llabs(std::int64_t{best} - tenth_db);
    if (d < d_best) best = g;  // strict: on a tie the lower entry stays
  }
  return best;
}

std::optional<int> gain_at_index(std::uint32_t index) {
  if (index >= TUNER.gains_tenth_db.size()) return std::nullopt;
  return TUNER.gains_tenth_db[index];
}

std::string tenths_text(int tenth_db) {
  const long long magnitude = std::llabs(static_cast<long long>(tenth_db));
  std::string text = tenth_db < 0 ? "-" : "";
  text += std::to_string(magnitude / 10);
  if (magnitude % 10 != 0) text += std::string(".") + std::to_string(magnitude % 10);
  return text;
}

}  // namespace rxsim::tcp
