// SPDX-License-Identifier: MIT
// The tuner an rtl_tcp client is told about, its gain table, and how its
// gains land on the simulator's gain stages. Pure constants and arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rxsim::tcp {

// What the header announces: a tuner type and the number of gains the
// client may choose from. Clients hold their own gain list for each tuner
// type, so the two go together and change together. The R820T is the most
// common tuner and every rtl_tcp client knows its gains; they are in tenths
// of a dB, ascending.
struct TunerModel {
  const char* name;
  std::uint32_t type;  // the header's tuner type
  std::span<const int> gains_tenth_db;
};

inline constexpr std::array<int, 29> R820T_GAINS_TENTH_DB = {
    0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
    280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496,
};
inline constexpr TunerModel TUNER = {"R820T", 5, R820T_GAINS_TENTH_DB};

// The table entry nearest to `tenth_db`, the lower one on a tie: a tuner
// has only these steps and takes the closest one.
int nearest_gain(std::int32_t tenth_db);

// Entry `index` of the table, or nothing past its end.
std::optional<int> gain_at_index(std::uint32_t index);

// The simulator has no gain table of its own: in manual mode its gain is
// LNA + VGA (+ 14 dB with the amplifier), and only that sum matters to the
// samples. The tuner gain G moves the VGA alone, VGA = G with the LNA held
// at MAPPED_LNA_DB and the amplifier out, so that the simulator gain is
// G + 34 dB and every gain change is one command, applied between two
// blocks, never half of it in one block.
//
// Why 34: one 8-bit step is 256 of the simulator's full scale 32767, i.e.
// −42.1 dBFS, and a carrier of level L stands at L + gain − 20 dBFS. In the
// middle of the table (25.4 dB, gain 59.4 dB) the keyed −60 dB carrier
// is at −20.6 dBFS, 21.5 dB above one step, while the strongest carrier of
// the scene (−40 dB) peaks at −0.6 dBFS, still short of clipping. Lower
// gains bury the weak carriers in the quantisation, higher ones clip the
// strong one, as on a real receiver.
inline constexpr double MAPPED_LNA_DB = 34.0;

// Tenths of a dB as the simulator's command text: "25.4", "0", "-0.9".
std::string tenths_text(int tenth_db);

}  // namespace rxsim::tcp
