# SPDX-License-Identifier: MIT
"""A reference model of the scene synthesis, for the golden table.

Written from the scene's defining formulas alone, separately from the C++
synthesis, so that the two can disagree: a wrong level, frequency, deviation,
gate or gain step in either shows up as a different block. Python floats are
IEEE doubles and math.sin, math.cos, math.pow and math.log10 come from the
platform's mathematics library, so every formula below is evaluated in the
same order, with the same parentheses, as the synthesis must evaluate it.

Standard library only; runs on any python3 from 3.9 on.
"""

import math
import sys
from array import array

BLOCK_SAMPLES = 32768
BLOCK_BYTES = 4 * BLOCK_SAMPLES

NOISE_SEED = 0x9E3779B97F4A7C15
MASK64 = (1 << 64) - 1
TWO_PI = 6.283185307179586
TONE_NUMERATOR = 6283.185307179586  # 2 pi times the 1 kHz modulating tone
UNIFORM_SCALE = 2.0**-53

WIDE_FM, NARROW_FM_GATED, KEYED, STEADY = 0, 1, 2, 3

# (freq_hz, level_db, kind), in the order carriers are added to a sample.
CARRIERS = (
    (100000000.0, -40.0, WIDE_FM),
    (145500000.0, -70.0, NARROW_FM_GATED),
    (433920000.0, -60.0, KEYED),
    (446006250.0, -75.0, NARROW_FM_GATED),
    (1090000000.0, -65.0, STEADY),
    (162000000.0, -80.0, STEADY),
)

DEVIATION = {WIDE_FM: 50000.0, NARROW_FM_GATED: 3000.0, KEYED: 0.0, STEADY: 0.0}


def xorshift(x):
    """One step of the noise generator: the new state, which is also the draw."""
    x ^= (x << 13) & MASK64
    x ^= x >> 7
    x ^= (x << 17) & MASK64
    return x


def uniform(x):
    """The top 53 bits of a draw, converted exactly, scaled into [0, 1)."""
    return float(x >> 11) * UNIFORM_SCALE


# The generator is linear over GF(2): a state is a 64-bit vector and one step
# is a fixed 64 x 64 bit matrix, so n steps are that matrix to the power n.
# Blocks whose noise is not used ("carriers only") jump over their draws.
def _step_matrix():
    # Column b is the image of the state with only bit b set.
    return [xorshift(1 << b) for b in range(64)]


def _apply(columns, x):
    y = 0
    b = 0
    while x:
        if x & 1:
            y ^= columns[b]
        x >>= 1
        b += 1
    return y


def _compose(a, b):
    """The matrix of applying b, then a."""
    return [_apply(a, col) for col in b]


def jump_matrix(steps):
    result = [1 << b for b in range(64)]
    power = _step_matrix()
    while steps:
        if steps & 1:
            result = _compose(power, result)
        power = _compose(power, power)
        steps >>= 1
    return result


_BLOCK_JUMP = None


def skip_block_of_draws(x):
    """The state after the eight draws of every sample of one block."""
    global _BLOCK_JUMP
    if _BLOCK_JUMP is None:
        _BLOCK_JUMP = jump_matrix(8 * BLOCK_SAMPLES)
    return _apply(_BLOCK_JUMP, x)


class Snapshot:
    """One block's copy of the receiver settings; defaults as at start-up."""

    FIELDS = ("rate_hz", "center_hz", "lna_db", "vga_db", "ppm", "amp_on", "agc_on", "scene")

    def __init__(self, **changes):
        self.rate_hz = 2400000.0
        self.center_hz = 100000000.0
        self.lna_db = 16.0
        self.vga_db = 10.0
        self.ppm = 0.0
        self.amp_on = False
        self.agc_on = False
        self.scene = "all"
        for key, value in changes.items():
            if key not in self.FIELDS:
                raise KeyError(key)
            setattr(self, key, value)

    def changed(self, **changes):
        values = {key: getattr(self, key) for key in self.FIELDS}
        values.update(changes)
        return Snapshot(**values)


class State:
    """What one stream carries from block to block."""

    def __init__(self):
        self.noise = NOISE_SEED
        self.agc_gain_db = 30.0
        self.carrier_phase = [0.0] * len(CARRIERS)
        self.tone_phase = 0.0
        self.stream_time_s = 0.0


def quantize(x):
    y = x * 32767.0
    if y != y:
        return 0
    if y > 32767.0:
        y = 32767.0
    elif y < -32767.0:
        y = -32767.0
    return int(y)  # truncates towards zero


def synthesize_block(snap, state):
    """Returns the 131072-byte payload of the next block and advances state."""
    rate = snap.rate_hz
    center = snap.center_hz

    if snap.agc_on:
        g = state.agc_gain_db
    else:
        g = (snap.lna_db + snap.vga_db) + (14.0 if snap.amp_on else 0.0)
    noise_amp = math.pow(10.0, ((g - 105.0) - 20.0) / 20.0)
    crystal = ((3.0 - snap.ppm) * center) * 0.000001
    tone_step = TONE_NUMERATOR / rate
    half_band = rate * 0.48

    noise_only = snap.scene == "noise only"
    carriers_only = snap.scene == "carriers only"

    # Rows in band for this block, with what each needs per sample. A row out
    # of band neither moves its phase nor adds anything, so it is left out.
    rows = []
    for j, (freq, level, kind) in enumerate(CARRIERS):
        offset = (freq - center) + crystal
        if abs(offset) > half_band:
            continue
        amplitude = math.pow(10.0, ((level + g) - 20.0) / 20.0)
        rows.append((j, offset, DEVIATION[kind], kind, amplitude))

    phase = list(state.carrier_phase)
    tone_phase = state.tone_phase
    stream_time = state.stream_time_s
    x = state.noise
    peak = 0.0
    out = array("h", bytes(BLOCK_BYTES))
    sin = math.sin
    cos = math.cos
    fmod = math.fmod

    if carriers_only:
        # The draws are still made for every sample; their values are unused.
        x_after = skip_block_of_draws(x)

    for i in range(BLOCK_SAMPLES):
        if carriers_only:
            si = 0.0
            sq = 0.0
        else:
            w = []
            for _ in range(8):
                x ^= (x << 13) & MASK64
                x ^= x >> 7
                x ^= (x << 17) & MASK64
                w.append(float(x >> 11) * UNIFORM_SCALE)
            n_i = ((((w[0] - 0.5) + (w[1] - 0.5)) + (w[2] - 0.5)) + (w[3] - 0.5)) * noise_amp * 1.7
            n_q = ((((w[4] - 0.5) + (w[5] - 0.5)) + (w[6] - 0.5)) + (w[7] - 0.5)) * noise_amp * 1.7
            si = n_i
            sq = n_q

        if not noise_only:
            t = i / rate + stream_time
            tone_phase = tone_phase + tone_step
            m = sin(tone_phase)
            gate_4 = fmod(t, 4.0) < 2.0
            gate_2 = fmod(t, 2.0) < 0.8
            gate_8 = fmod(t * 8.0, 1.0) < 0.5
            for j, offset, dev, kind, amplitude in rows:
                phase[j] = ((offset + dev * m) * TWO_PI) / rate + phase[j]
                if kind == NARROW_FM_GATED:
                    on = gate_4
                elif kind == KEYED:
                    on = gate_2 and gate_8
                else:
                    on = True
                if on:
                    si = si + cos(phase[j]) * amplitude
                    sq = sq + sin(phase[j]) * amplitude

        out[2 * i] = quantize(si)
        out[2 * i + 1] = quantize(sq)
        a = abs(si)
        if a > peak:
            peak = a
        a = abs(sq)
        if a > peak:
            peak = a

    if carriers_only:
        x = x_after

    state.carrier_phase = [fmod(p, TWO_PI) for p in phase]
    state.tone_phase = fmod(tone_phase, TWO_PI)
    state.stream_time_s = stream_time + BLOCK_SAMPLES / rate
    state.noise = x
    if snap.agc_on and peak > 0.0:
        state.agc_gain_db = min(84.0, max(0.0, state.agc_gain_db + (math.log10(peak) * -20.0 - 6.0) * 0.3))

    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


def sample(block, k):
    """(I, Q) of sample k of a packed block."""
    i = int.from_bytes(block[4 * k : 4 * k + 2], "little", signed=True)
    q = int.from_bytes(block[4 * k + 2 : 4 * k + 4], "little", signed=True)
    return i, q
