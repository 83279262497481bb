# SPDX-License-Identifier: MIT
"""Debian's rtl_433 against rxsim-tcp: its pulse analyser must find the
keyed 433.92 MHz carrier as the scene sends it, through rtl_433's own
rtl_tcp commands (the server starts elsewhere, at 100 MHz and 2048000 Hz).

    rtl_433 -d rtl_tcp:HOST:PORT -f 433.92M -s 250k -A -T 24

with its automatic gain. A burst of 7 pulses starts every 2 s and lasts
0.8 s; within it the carrier is on for the first half of every 125 ms, so
six pulses of 62.5 ms and a seventh cut to 50 ms by the burst's end, six
gaps of 62.5 ms between them. The carrier lies 3 ppm of 433.92 MHz above the
centre, +1301.76 Hz.

Runs on its own too (python3 tools/tcp/tests/rtl433_test.py), against the
server RXSIM_TCP_COMMAND names (see tcp_server.py). Prints rtl_433's
analyser output and the figures taken from it.
"""
import math
import re
import shutil
import subprocess
import unittest

import tcp_server

RATE_HZ = 250000
RUN_S = 24  # bursts start at 2, 4, ... 22 s: 11 after the first
OFFSET_HZ = 433.92e6 * 3e-6
BURST_PERIOD_S = 2.0
BURST_S = 0.8
PULSE_US = 62500
LAST_PULSE_US = 50000
PULSE_PERIOD_US = 125000
MIN_BURSTS = 10
# Tolerances: the pulses' widths are exact to rtl_433's 4 us sample; the
# burst starts are timed by rtl_433 with the wall clock at which it handles
# each buffer. The offset is rtl_433's estimate of each burst's last pulse,
# the mean over all of them; see carrier_offset_hz.
WIDTH_TOLERANCE = 0.01
BURST_PERIOD_TOLERANCE_S = 0.2
OFFSET_TOLERANCE_HZ = 500.0


def carrier_offset_hz(f1):
    """The carrier offset that rtl_433's F1 figure stands for.

    rtl_433 estimates a pulse's frequency as a running mean (over about 64
    samples) of its discriminator, which turns the phase step θ between two
    samples into an angle with a fast integer approximation of atan2. For a
    step between 0 and π/4 that approximation reads (π/2)·tanθ/(1 + tanθ),
    about π/2 times θ near zero: the scene's +1301.76 Hz carrier shows as
    F1 ≈ 519, "+2.0 kHz". Undone here. F1 is in units of 1/32768 of half
    the sample rate.

    The mean ends at the pulse's end, where the carrier's last phase jumps
    to the noise's: each burst's figure is off by up to about 1.3 kHz that
    way (at 250000 Hz), differently from burst to burst. The mean over ten
    bursts or more stays within a few hundred hertz.
    """
    read_hz = f1 / 32768 * RATE_HZ / 2
    ratio = 4 * read_hz / RATE_HZ  # tanθ/(1 + tanθ)
    return math.atan(ratio / (1 - ratio)) * RATE_HZ / (2 * math.pi)


def distribution(block, title):
    """One of the analyser's distributions, summed over its bins: (count,
    total width, least, greatest), widths in microseconds. How rtl_433 bins
    widths that differ by a fifth (62.5 and 50 ms) varies from burst to
    burst, so only these are compared."""
    part = re.search(title + r" distribution:\n((?: \[ *\d+\].*\n)*)", block)
    bins = [tuple(int(v) for v in bin_)
            for bin_ in re.findall(r"count: +(\d+), +width: +(\d+) us \[(\d+);(\d+)\]",
                                   part.group(1) if part else "")]
    if not bins:
        return (0, 0, 0, 0)
    return (sum(n for n, _, _, _ in bins), sum(n * mean for n, mean, _, _ in bins),
            min(least for _, _, least, _ in bins), max(greatest for _, _, _, greatest in bins))


def packages(output):
    """Each package the analyser reports: start time (s, Unix), pulse count,
    total width (ms), pulse, gap and period distributions, and F1."""
    found = []
    for block in output.split("Detected OOK package")[1:]:
        start = re.match(r"\s+(\d+\.\d+)", block)
        total = re.search(r"Total count: +(\d+), +width: +([\d.]+) ms", block)
        f1 = re.search(r"Frequency offsets \[F1, F2\]: +(-?\d+),", block)
        if not (start and total and f1):
            raise AssertionError("an analyser report without its start, count or frequency:\n" + block)
        found.append({
            "start_s": float(start.group(1)),
            "count": int(total.group(1)),
            "width_ms": float(total.group(2)),
            "pulses": distribution(block, "Pulse width"),
            "gaps": distribution(block, "Gap width"),
            "periods": distribution(block, "Pulse period"),
            "f1": int(f1.group(1)),
        })
    return found


class Rtl433Analyser(unittest.TestCase):
    def assertWidths(self, summary, expected, what):
        """`summary` as distribution() gives it; `expected` the same, with
        None for a figure not compared."""
        self.assertEqual(summary[0], expected[0], what)
        for got, want in zip(summary[1:], expected[1:]):
            if want is not None:
                self.assertAlmostEqual(got, want, delta=want * WIDTH_TOLERANCE, msg=what)

    def test_keyed_carrier(self):
        rtl_433 = shutil.which("rtl_433")
        self.assertIsNotNone(rtl_433, "rtl_433 not found: install Debian's rtl-433")
        with tcp_server.TcpServer() as server:
            # time: the package starts as Unix time in microseconds, so that
            # burst spacing can be measured. No configuration file.
            command = [rtl_433, "-c", "/dev/null", "-d", "rtl_tcp:%s:%d" % (server.host, server.port),
                       "-f", "433.92M", "-s", "250k", "-A", "-M", "time:unix:usec", "-T", str(RUN_S)]
            print(" ".join(command), flush=True)
            run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace", timeout=RUN_S + 30)
            print("---- rtl_433 output ----\n%s---- end of rtl_433 output ----" % run.stdout, flush=True)
            self.assertEqual(run.returncode, 0, "rtl_433 failed")
            self.assertIn("(Tuner: R820T)", run.stdout, "rtl_433 did not read the server's header")
            # Its connection closed, the client's simulator ends cleanly.
            self.assertTrue(tcp_server.wait_for_line(server, r"gone \(.*simulator ended with exit status 0", 10),
                            "the server did not end the client's simulator with status 0")

        bursts = packages(run.stdout)
        # rxsim's automatic gain starts low: the first burst (0 to 0.8 s)
        # rises out of the noise while it is under way, and rtl_433 may see
        # only its end. Every later one must be whole.
        if bursts and bursts[0]["count"] < 7:
            print("first burst, seen while the gain settles: %d of 7 pulses" % bursts.pop(0)["count"])
        self.assertGreaterEqual(len(bursts), MIN_BURSTS, "too few bursts analysed")
        for i, burst in enumerate(bursts):
            what = "burst %d: %s" % (i, burst)
            self.assertEqual(burst["count"], 7, what)
            self.assertAlmostEqual(burst["width_ms"], BURST_S * 1e3, delta=BURST_S * 1e3 * WIDTH_TOLERANCE,
                                   msg=what)
            # Six pulses of 62.5 ms and one of 50 ms: with the least and
            # greatest widths fixed, the total leaves no room for others.
            self.assertWidths(burst["pulses"], (7, 6 * PULSE_US + LAST_PULSE_US, LAST_PULSE_US, PULSE_US), what)
            self.assertWidths(burst["gaps"], (6, None, PULSE_US, PULSE_US), what)
            self.assertWidths(burst["periods"], (6, None, PULSE_PERIOD_US, PULSE_PERIOD_US), what)
        spacings = [b["start_s"] - a["start_s"] for a, b in zip(bursts, bursts[1:])]
        offsets = [carrier_offset_hz(b["f1"]) for b in bursts]
        offset_hz = sum(offsets) / len(offsets)
        print("%d bursts of 7 pulses; pulses %s to %s us in all, each from %s to %s us; gaps %s to %s us; "
              "periods %s to %s us; burst widths %s to %s ms" %
              (len(bursts), min(b["pulses"][1] for b in bursts), max(b["pulses"][1] for b in bursts),
               min(b["pulses"][2] for b in bursts), max(b["pulses"][3] for b in bursts),
               min(b["gaps"][2] for b in bursts), max(b["gaps"][3] for b in bursts),
               min(b["periods"][2] for b in bursts), max(b["periods"][3] for b in bursts),
               min(b["width_ms"] for b in bursts), max(b["width_ms"] for b in bursts)))
        print("burst spacing: %s s" % ", ".join("%.3f" % s for s in spacings))
        print("F1 per burst: %s; as carrier offsets: %s Hz; mean %+.0f Hz (the scene's %+.2f Hz)" %
              (", ".join(str(b["f1"]) for b in bursts), ", ".join("%+.0f" % o for o in offsets), offset_hz,
               OFFSET_HZ))
        for s in spacings:
            self.assertAlmostEqual(s, BURST_PERIOD_S, delta=BURST_PERIOD_TOLERANCE_S)
        self.assertAlmostEqual(offset_hz, OFFSET_HZ, delta=OFFSET_TOLERANCE_HZ)


if __name__ == "__main__":
    unittest.main()
