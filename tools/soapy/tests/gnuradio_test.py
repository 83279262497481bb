# SPDX-License-Identifier: MIT
"""GNU Radio's own soapy source and quadrature demodulator on the module:
the wide-FM carrier at 100 MHz must show its +300 Hz centre offset (the
crystal term at 100 MHz), its 1 kHz tone and its 50 kHz peak deviation.

Run with Debian's python3 (gnuradio 3.10), with SOAPY_SDR_PLUGIN_PATH at
the build's module. Prints the measured figures.
"""
import math
import unittest

import numpy as np
from gnuradio import analog, blocks, gr, soapy

RATE_HZ = 2400000
CENTER_HZ = 100e6
SECONDS = 2


def demodulated():
    """Instantaneous frequency in Hz, sample by sample, from the flowgraph."""
    tb = gr.top_block()
    src = soapy.source("driver=rxsim", "fc32", 1, "", "", [""], [""])
    src.set_sample_rate(0, RATE_HZ)
    src.set_frequency(0, CENTER_HZ)
    head = blocks.head(gr.sizeof_gr_complex, SECONDS * RATE_HZ)
    # Gain rate/2π turns the phase step per sample into hertz.
    demod = analog.quadrature_demod_cf(RATE_HZ / (2 * math.pi))
    sink = blocks.vector_sink_f()
    tb.connect(src, head, demod, sink)
    tb.run()
    return np.array(sink.data(), dtype=np.float64)


class GnuRadioWideFm(unittest.TestCase):
    def test_offset_tone_and_deviation(self):
        f = demodulated()
        self.assertEqual(len(f), SECONDS * RATE_HZ)
        # Whole seconds after the first sample, a whole number of tone periods.
        f = f[RATE_HZ // 10:RATE_HZ // 10 + RATE_HZ]
        n = len(f)
        offset_hz = f.mean()
        spectrum = np.abs(np.fft.rfft(f - offset_hz))
        peak = int(np.argmax(spectrum))
        # Parabolic interpolation between the bins around the peak (1 Hz apart).
        a, b, c = np.log(spectrum[peak - 1:peak + 2])
        tone_hz = (peak + 0.5 * (a - c) / (a - 2 * b + c)) * RATE_HZ / n
        t = np.arange(n) / RATE_HZ
        deviation_hz = 2 * abs(np.dot(f - offset_hz, np.exp(-2j * np.pi * tone_hz * t))) / n
        print("wide FM at 100 MHz: offset %+.2f Hz, tone %.3f Hz, peak deviation %.1f Hz" %
              (offset_hz, tone_hz, deviation_hz))
        self.assertAlmostEqual(offset_hz, 300.0, delta=300.0 * 0.02)
        self.assertAlmostEqual(tone_hz, 1000.0, delta=1000.0 * 0.02)
        self.assertAlmostEqual(deviation_hz, 50000.0, delta=50000.0 * 0.02)


if __name__ == "__main__":
    unittest.main()
