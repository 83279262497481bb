#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the golden table of the scene synthesis to standard output.

    /usr/bin/env python3 tests/reference/make_golden.py > tests/reference/golden.txt

Each scene runs a fresh stream state through a sequence of settings, one
snapshot per block, with the reference model in scene_model.py, and records
the SHA-256 of every block, a few exact samples and the state at the end.
tests/reference_test.cpp replays the same sequences through the C++ synthesis
with every kernel set and compares. Before writing anything the model is
checked against the worked examples of the scene (first noise draws, first
samples at the defaults, the AGC's first steps); a model that disagrees with
them writes nothing and exits with status 1.

Takes about 20 seconds; standard library only.
"""

import hashlib
import os
import sys

# Leave no bytecode cache in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scene_model as model  # noqa: E402
from scene_model import Snapshot  # noqa: E402

DEFAULTS = Snapshot()


def scenes():
    """(name, [(count, snapshot), ...]) in table order."""
    s = DEFAULTS.changed
    return [
        # Row 0, wide FM, at the start-up settings: the first samples are the
        # worked example, and the FM tone runs across three blocks.
        ("defaults", [(3, DEFAULTS)]),
        # The AGC from 30 dB, manual gain in between (which must not move the
        # held gain), then the AGC resumes from where it stopped.
        (
            "agc, manual spell, agc resumes",
            [
                (4, s(agc_on=True)),
                (1, s(agc_on=False, lna_db=20.0, amp_on=True)),
                (2, s(agc_on=True)),
            ],
        ),
        # Amplifier on with a gain that drives row 0 past full scale for part
        # of every cycle (clipped and unclipped samples in one block), then
        # the same without the amplifier.
        (
            "amplifier and clipping",
            [
                (2, s(lna_db=27.5, vga_db=20.0, amp_on=True)),
                (1, s(lna_db=27.5, vga_db=20.0, amp_on=False)),
            ],
        ),
        # Row 1, narrow FM gated 2 s in 4 s, alone ("carriers only"), with a
        # ppm correction; at 60000 Hz a block is 0.546 s of stream time, so
        # the gate closes at t = 2 s in block 3 and opens at 4 s in block 7.
        (
            "narrow fm 145.5 MHz gated, carriers only, ppm -2.5",
            [(8, s(rate_hz=60000.0, center_hz=145500000.0, ppm=-2.5, lna_db=40.0, vga_db=40.0, scene="carriers only"))],
        ),
        # Row 2, keyed: two blocks at 2.4 MHz inside the first key-down, then
        # 0.328 s blocks that cross the 8 Hz keying, the end of the 0.8 s
        # burst and the start of the next. Scene texts other than the three
        # names mean "all".
        (
            "keyed 433.92 MHz",
            [
                (2, s(center_hz=433920000.0, lna_db=30.0)),
                (3, s(rate_hz=100000.0, center_hz=433920000.0, lna_db=30.0, scene="")),
                (4, s(rate_hz=100000.0, center_hz=433920000.0, lna_db=30.0, scene="Noise only")),
            ],
        ),
        # "noise only" between blocks of "all": the noise goes on (clipping at
        # 120 dB of gain), the tone and carrier phases stand still.
        (
            "noise only between blocks of all",
            [
                (1, DEFAULTS),
                (1, s(lna_db=60.0, vga_db=46.0, amp_on=True, scene="noise only")),
                (1, s(lna_db=60.0, vga_db=40.0, scene="noise only")),
                (1, DEFAULTS),
            ],
        ),
        # All six rows in band at 2.2 GHz: rows 3, 4 and 5 are seen only here.
        # One 2 s block at a low rate (nothing in band) moves the stream time
        # to the gated carriers' off half; then the 2.2 GHz band again.
        (
            "six rows in band",
            [
                (2, s(rate_hz=2.2e9, center_hz=600e6, lna_db=30.0, vga_db=10.0, amp_on=True)),
                (1, s(rate_hz=16384.0, center_hz=600e6)),
                (1, s(rate_hz=2.2e9, center_hz=600e6, lna_db=30.0, vga_db=10.0, amp_on=True)),
            ],
        ),
        # ppm 3 cancels the crystal term: row 0 at exactly +0.48 rate stays in
        # band; one hertz further it is skipped and its phase stands still
        # until it is back.
        (
            "band edge with ppm 3",
            [
                (1, s(rate_hz=2500000.0, center_hz=98800000.0, ppm=3.0, lna_db=40.0, scene="carriers only")),
                (1, s(rate_hz=2500000.0, center_hz=98799999.0, ppm=3.0, lna_db=40.0, scene="carriers only")),
                (1, s(rate_hz=2500000.0, center_hz=98800000.0, ppm=3.0, lna_db=40.0, scene="carriers only")),
            ],
        ),
        # The AGC on a block of exact zeros holds its gain; on noise alone it
        # climbs; a negative rate puts every carrier out of band and runs the
        # stream time backwards; then row 0 at the gain reached.
        (
            "agc on zeros, noise, negative rate",
            [
                (1, s(center_hz=50e6, agc_on=True, scene="carriers only")),
                (1, s(center_hz=50e6, agc_on=True)),
                (1, s(rate_hz=-2400000.0, agc_on=True)),
                (1, s(agc_on=True)),
            ],
        ),
        # Rows 5, 4 and 3 one at a time, at the highest and lowest usual
        # rates, with the noise well above the last bit.
        (
            "rows 5, 4 and 3 alone",
            [
                (1, s(rate_hz=3200000.0, center_hz=162000000.0, lna_db=40.0, vga_db=20.0, amp_on=True)),
                (1, s(rate_hz=1024000.0, center_hz=1090000000.0, lna_db=40.0, vga_db=20.0, amp_on=True)),
                (1, s(rate_hz=3200000.0, center_hz=446000000.0, lna_db=40.0, vga_db=20.0, amp_on=True)),
            ],
        ),
    ]


# Samples recorded exactly for every block, besides the hash.
SAMPLE_PICKS = (0, 1, 2, 3, 20000, 32767)


def check_worked_examples():
    x1 = model.xorshift(model.NOISE_SEED)
    x2 = model.xorshift(x1)
    assert (x1, x2) == (0xDC1B77AE0BF34DAD, 0x64F0EEB9026E6076), "noise generator"

    state = model.State()
    block = model.synthesize_block(DEFAULTS, state)
    first = [model.sample(block, k) for k in range(4)]
    assert first == [(653, 0), (653, 1), (654, 2), (653, 4)], first

    state = model.State()
    gains = []
    for _ in range(4):
        model.synthesize_block(DEFAULTS.changed(agc_on=True), state)
        gains.append(round(state.agc_gain_db, 1))
    assert gains == [37.2, 42.2, 45.8, 48.2], gains

    # The jump over one block of draws lands where stepping does.
    x = model.NOISE_SEED
    for _ in range(8 * model.BLOCK_SAMPLES):
        x = model.xorshift(x)
    assert model.skip_block_of_draws(model.NOISE_SEED) == x, "noise jump"


def snapshot_line(count, snap):
    return "block %d rate_hz=%r center_hz=%r lna_db=%r vga_db=%r ppm=%r amp_on=%d agc_on=%d scene=%s" % (
        count,
        snap.rate_hz,
        snap.center_hz,
        snap.lna_db,
        snap.vga_db,
        snap.ppm,
        snap.amp_on,
        snap.agc_on,
        snap.scene,
    )


def main():
    try:
        check_worked_examples()
    except AssertionError as e:
        print("the model disagrees with a worked example: %s" % e, file=sys.stderr)
        return 1

    lines = [
        "# Golden blocks of the scene synthesis, from the reference model in this folder.",
        "# Generated; do not edit. Regenerate with:",
        "#   /usr/bin/env python3 tests/reference/make_golden.py > tests/reference/golden.txt",
        "#",
        "# scene NAME                 a fresh stream state",
        "# block COUNT FIELD=VALUE... COUNT blocks with these settings (scene= takes the rest of the line)",
        "# sha256 BLOCK HEX           SHA-256 of the block's 131072 bytes",
        "# sample BLOCK K I Q         sample K of the block",
        "# state BLOCK noise=HEX stream_time_s=F tone_phase=F agc_gain_db=F   after the block",
        "# end",
    ]
    for name, steps in scenes():
        lines.append("")
        lines.append("scene " + name)
        for count, snap in steps:
            lines.append(snapshot_line(count, snap))
        state = model.State()
        index = 0
        for count, snap in steps:
            for _ in range(count):
                block = model.synthesize_block(snap, state)
                lines.append("sha256 %d %s" % (index, hashlib.sha256(block).hexdigest()))
                picks = list(SAMPLE_PICKS)
                clipped = next(
                    (k for k in range(model.BLOCK_SAMPLES) if 32767 in map(abs, model.sample(block, k))),
                    None,
                )
                if clipped is not None:
                    picks.append(clipped)
                for k in picks:
                    lines.append("sample %d %d %d %d" % ((index, k) + model.sample(block, k)))
                index += 1
        lines.append(
            "state %d noise=0x%016x stream_time_s=%r tone_phase=%r agc_gain_db=%r"
            % (index - 1, state.noise, state.stream_time_s, state.tone_phase, state.agc_gain_db)
        )
        lines.append("end")
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
