# SPDX-License-Identifier: MIT
"""GNU Radio's osmosdr source ("rtl_tcp=HOST:PORT", Debian's gr-osmosdr)
and quadrature demodulator against rxsim-tcp: tuned to 100 MHz at 2400000 Hz,
the wide-FM carrier shows its +300 Hz offset (3 ppm of 100 MHz), its 1 kHz
tone and its 50 kHz peak deviation through the 8-bit samples, and the
source offers the R820T's gains.

The gain is the manual 25.4 dB, the middle of the table: the carrier then
stands about 41 dB over one 8-bit step and peaks just under full scale, the
least quantisation noise without clipping (checked: no byte at 0 or 255).
rxsim's automatic gain measures as well but holds the peak 6 dB lower.

The source never ends on its own once the server closes the connection (it
spins on a socket at its end), so the flowgraph is stopped and the source
deleted before the server is, and a watchdog ends the whole test, server
included, after DEADLINE_S. Run with Debian's python3 (gnuradio 3.10);
the server is the one RXSIM_TCP_COMMAND names (see tcp_server.py). Prints
the measured figures.
"""
import math
import os
import sys
import threading
import unittest

import numpy as np
from gnuradio import analog, blocks, gr
import osmosdr

import tcp_server

RATE_HZ = 2400000
CENTER_HZ = 100e6
GAIN_DB = 25.4
SECONDS = 1.2  # the first 0.1 s skipped, then one second measured
DEADLINE_S = 90
R820T_GAINS_DB = [0.0, 0.9, 1.4, 2.7, 3.7, 7.7, 8.7, 12.5, 14.4, 15.7, 16.6, 19.7, 20.7, 22.9, 25.4, 28.0,
                  29.7, 32.8, 33.8, 36.4, 37.2, 38.6, 40.2, 42.1, 43.4, 43.9, 44.5, 48.0, 49.6]
# gr-osmosdr's byte to float: (b - 127.4) / 128.
BYTE_ZERO = 127.4
BYTE_SCALE = 128.0

servers = []


def give_up():
    print("osmosdr_test: not done after %d s; ending the server and the test" % DEADLINE_S, flush=True)
    for server in servers:
        server.kill()
    os._exit(1)


def gains_db(gain_range):
    """The gains of an osmosdr range. Its values() has no Python binding in
    gr-osmosdr 0.2.4; its printed form has one "(gain)" line each."""
    return [float(line.strip("()")) for line in gain_range.to_pp_string().split()]


def receive(host, port):
    """(gains offered, complex samples, instantaneous frequency in Hz)."""
    tb = gr.top_block()
    src = osmosdr.source("rtl_tcp=%s:%d" % (host, port))
    src.set_sample_rate(RATE_HZ)
    src.set_center_freq(CENTER_HZ)
    src.set_gain_mode(False)
    src.set_gain(GAIN_DB)
    gains = gains_db(src.get_gain_range())
    head = blocks.head(gr.sizeof_gr_complex, int(SECONDS * RATE_HZ))
    iq = blocks.vector_sink_c()
    # Gain rate/2π turns the phase step per sample into hertz.
    demod = analog.quadrature_demod_cf(RATE_HZ / (2 * math.pi))
    freq = blocks.vector_sink_f()
    tb.connect(src, head, demod, freq)
    tb.connect(head, iq)
    # Returns once head has passed its samples, with the flowgraph stopped;
    # the source is deleted (closing its connection) with this frame.
    tb.run()
    return gains, np.array(iq.data(), dtype=np.complex64), np.array(freq.data(), dtype=np.float64)


class OsmosdrWideFm(unittest.TestCase):
    def test_offset_tone_deviation_and_gains(self):
        with tcp_server.TcpServer() as server:
            servers.append(server)
            gains, z, f = receive(server.host, server.port)
            self.assertTrue(tcp_server.wait_for_line(server, r"gone \(.*simulator ended with exit status 0", 10),
                            "the server did not end the client's simulator with status 0")
        print("gain range: %d gains, %g to %g dB" % (len(gains), gains[0] if gains else 0, gains[-1] if gains else 0))
        self.assertEqual(gains, R820T_GAINS_DB)
        self.assertEqual(len(f), int(SECONDS * RATE_HZ))

        # One whole second after the first tenth: a whole number of tone
        # periods, spectrum bins 1 Hz apart.
        first = RATE_HZ // 10
        z = z[first:first + RATE_HZ]
        f = f[first:first + RATE_HZ]
        n = len(f)
        offset_hz = f.mean()
        spectrum = np.abs(np.fft.rfft(f - offset_hz))
        peak = int(np.argmax(spectrum))
        # Parabolic interpolation between the bins around the peak.
        a, b, c = np.log(spectrum[peak - 1:peak + 2])
        tone_hz = (peak + 0.5 * (a - c) / (a - 2 * b + c)) * RATE_HZ / n
        t = np.arange(n) / RATE_HZ
        deviation_hz = 2 * abs(np.dot(f - offset_hz, np.exp(-2j * np.pi * tone_hz * t))) / n
        values = np.concatenate([z.real, z.imag]) * BYTE_SCALE + BYTE_ZERO
        low, high = int(round(values.min())), int(round(values.max()))
        peak_dbfs = 20 * math.log10(np.abs(z).max())
        level_db = 10 * math.log10(np.mean(np.abs(z) ** 2) * BYTE_SCALE ** 2)
        print("wide FM at 100 MHz, gain %.1f dB: offset %+.2f Hz, tone %.3f Hz, peak deviation %.1f Hz; "
              "level %.1f dB over one step, peak %.1f dBFS, bytes %d to %d" %
              (GAIN_DB, offset_hz, tone_hz, deviation_hz, level_db, peak_dbfs, low, high))
        # The server's gain mapping puts the carrier 41.5 dB over a step at
        # this gain; the gains next to it in the table are 2.5 dB away.
        self.assertAlmostEqual(level_db, 41.5, delta=1.0)
        self.assertGreater(low, 0, "clipped")
        self.assertLess(high, 255, "clipped")
        # The 8-bit steps add about 1.4 kHz of noise to each sample's
        # frequency; over 2.4 million samples the figures settle far
        # closer than these.
        self.assertAlmostEqual(offset_hz, 300.0, delta=3.0)
        self.assertAlmostEqual(tone_hz, 1000.0, delta=1.0)
        self.assertAlmostEqual(deviation_hz, 50000.0, delta=250.0)


if __name__ == "__main__":
    watchdog = threading.Timer(DEADLINE_S, give_up)
    watchdog.daemon = True
    watchdog.start()
    result = unittest.main(exit=False).result
    watchdog.cancel()
    sys.stdout.flush()
    sys.stderr.flush()
    # Not through the interpreter's shutdown, which can wait on the source's
    # threads after a failure.
    os._exit(0 if result.wasSuccessful() else 1)
