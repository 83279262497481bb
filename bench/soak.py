#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Soak run: streams from the simulator for a long time and watches it.

Starts rxsim, asks for one stream at the given rate, and reads every frame
for --minutes of wall time. Once a second it samples the simulator's
resident size (VmRSS) and the number of I/Q blocks that arrived in that
second, and prints one line. At the end it prints a summary and exits with
status 1 when the run was not clean:

  - a frame with a wrong header or length;
  - fewer blocks at the end than the absolute schedule has due (a lost
    frame), or more blocks at any time than it has due (a burst: catching
    up on a late block is the schedule at work, running ahead of it is not);
  - resident size growing after the first minute by more than --rss-slack-kib.

    bench/soak.py --sim build/rxsim --minutes 30 --csv soak.csv

Standard library only; Linux (reads /proc).
"""

import argparse
import os
import struct
import subprocess
import sys
import time

SAMPLES_PER_BLOCK = 32768
IQ_PAYLOAD = SAMPLES_PER_BLOCK * 4
HEADER = struct.Struct("<2sccI")


def read_exact(stream, count):
    data = bytearray()
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            raise EOFError(f"simulator output ended after {len(data)} of {count} bytes")
        data += chunk
    return bytes(data)


def read_frame(stream):
    marker, kind, flags, length = HEADER.unpack(read_exact(stream, HEADER.size))
    if marker != b"MS":
        raise ValueError(f"bad frame marker {marker!r}")
    if kind == b"I":
        if flags != b"\x01" or length != IQ_PAYLOAD:
            raise ValueError(f"bad I/Q frame header: flags {flags!r}, length {length}")
    elif kind == b"J":
        if flags != b"\x00":
            raise ValueError(f"bad JSON frame flags {flags!r}")
    else:
        raise ValueError(f"bad frame kind {kind!r}")
    # Read the payload in one go: the reader must never be the bottleneck.
    payload = read_exact(stream, length)
    return kind, payload


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", default="build/rxsim", help="simulator binary")
    parser.add_argument("--rate", type=int, default=3200000, help="sample rate, Hz")
    parser.add_argument("--minutes", type=float, default=30.0, help="wall time to stream")
    parser.add_argument("--csv", help="write one row per second here")
    parser.add_argument("--rss-slack-kib", type=int, default=1024,
                        help="allowed RSS growth after the first minute")
    args = parser.parse_args()

    block_seconds = SAMPLES_PER_BLOCK / args.rate
    proc = subprocess.Popen([args.sim], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    commands = f'{{"t":"rate","hz":{args.rate}}}\n{{"t":"open"}}\n{{"t":"start"}}\n'
    proc.stdin.write(commands.encode())
    proc.stdin.flush()

    out = proc.stdout
    for _ in range(2):  # the info and log frames
        kind, _payload = read_frame(out)
        if kind != b"J":
            raise SystemExit("soak: expected the two JSON frames after open")

    csv = open(args.csv, "w", encoding="ascii") if args.csv else None
    if csv:
        csv.write("second,blocks_in_second,total_blocks,schedule_lead_blocks,rss_kib\n")

    first_block_at = None
    total = 0
    per_second = []
    rss_samples = []
    arrivals = []  # seconds after the first block, one per block
    worst_lead = 0.0  # blocks ahead of the schedule that the first block set
    deadline = time.monotonic() + args.minutes * 60.0
    next_tick = None
    in_second = 0
    clean = True
    try:
        while True:
            kind, _payload = read_frame(out)
            now = time.monotonic()
            if kind != b"I":
                raise ValueError("JSON frame in the middle of the stream")
            if first_block_at is None:
                first_block_at = now
                next_tick = now + 1.0
            total += 1
            in_second += 1
            arrivals.append(now - first_block_at)
            due = (now - first_block_at) / block_seconds + 1.0
            worst_lead = max(worst_lead, total - due)
            if now >= next_tick:
                second = len(per_second) + 1
                rss = rss_kib(proc.pid)
                per_second.append(in_second)
                rss_samples.append(rss)
                line = f"{second},{in_second},{total},{total - due:.2f},{rss}"
                print(line, flush=True)
                if csv:
                    csv.write(line + "\n")
                    csv.flush()
                in_second = 0
                next_tick += 1.0
                if now >= deadline:
                    break
    finally:
        proc.stdin.close()
        proc.stdout.close()
        status = proc.wait(timeout=30)
        if csv:
            csv.close()

    elapsed = arrivals[-1]
    # The schedule's origin is where the earliest block says it is; every
    # block's lateness is measured from there, so a late first block does
    # not make the rest look early.
    origin = min(t - k * block_seconds for k, t in enumerate(arrivals))
    lateness = sorted(t - k * block_seconds - origin for k, t in enumerate(arrivals))
    expected = (elapsed - origin) / block_seconds + 1.0
    nominal = args.rate / SAMPLES_PER_BLOCK
    settled = rss_samples[60:] if len(rss_samples) > 120 else rss_samples
    rss_growth = max(settled) - min(settled)
    steady = per_second[1:] or per_second
    print(f"soak: {elapsed:.1f} s at {args.rate} Hz, {total} blocks, {expected:.1f} due on schedule")
    print(f"soak: blocks per second min {min(steady)} max {max(steady)} (nominal {nominal:.2f})")
    print(f"soak: block lateness median {lateness[len(lateness) // 2] * 1e3:.2f} ms, "
          f"99.9 % {lateness[int(len(lateness) * 0.999)] * 1e3:.2f} ms, "
          f"worst {lateness[-1] * 1e3:.2f} ms; worst lead on the schedule {worst_lead:.2f} blocks")
    print(f"soak: VmRSS first {rss_samples[0]} KiB, min {min(rss_samples)} KiB, "
          f"max {max(rss_samples)} KiB, growth after the first minute {rss_growth} KiB")
    print(f"soak: simulator exit status {status}")
    if total < expected - 1.0:
        print("soak: the stream fell behind its schedule (frames lost)", file=sys.stderr)
        clean = False
    if worst_lead > 1.0:
        print("soak: the stream ran ahead of its schedule (a burst)", file=sys.stderr)
        clean = False
    if rss_growth > args.rss_slack_kib:
        print("soak: resident size grew", file=sys.stderr)
        clean = False
    if status != 0:
        clean = False
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
