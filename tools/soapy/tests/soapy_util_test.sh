#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SoapySDRUtil against the module of the build tree (SOAPY_SDR_PLUGIN_PATH):
# discovery, the probe's rates, gains and "scene" setting, and its rate test
# at 2.048e6 running without an overflow.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect() {  # expect TEXT NAME: the output of NAME holds TEXT
  grep -qF -- "$1" <<<"$out" || fail "$2 lacks '$1'"$'\n'"$out"
}

out=$(SoapySDRUtil --find="driver=rxsim")
expect "driver = rxsim" --find
expect "label = rxsim simulated receiver" --find

out=$(timeout 30 SoapySDRUtil --probe="driver=rxsim")
printf '%s\n' "$out"
expect "hardware=Demo receiver (simulated)" --probe
expect "Sample rates: 1.024, 2.048, 2.4, 3.2 MSps" --probe
expect "Full freq range: [1, 6000] MHz" --probe
expect "Supports AGC: YES" --probe
expect "LNA gain range: [0, 40, 1] dB" --probe
expect "VGA gain range: [0, 62, 1] dB" --probe
expect "AMP gain range: [0, 14, 14] dB" --probe
expect "[key=scene, default=all, type=string, options=(all, noise only, carriers only)]" --probe
expect "Stream formats: CS16, CF32" --probe

# The rate test runs until interrupted; the simulator, in a process group of
# its own, sees only its input close.
status=0
out=$(timeout -s INT 6 SoapySDRUtil --args="driver=rxsim" --rate=2.048e6 --direction=RX 2>&1) || status=$?
printf '%s\n' "$out"
[ "$status" -eq 124 ] || fail "rate test ended with status $status before it was interrupted"
expect "Begin RX rate test at 2.048 Msps" --rate
rate=$(grep -oE '[0-9.]+ Msps' <<<"$out" | tail -n 1 | cut -d' ' -f1)
[ -n "$rate" ] || fail "rate test printed no rate"
awk -v r="$rate" 'BEGIN { exit !(r > 2.0 && r < 2.1) }' || fail "rate test measured $rate Msps"
if grep -qE 'Overflows|Unexpected|ERROR|WARNING' <<<"$out"; then fail "rate test reported a fault"; fi
echo "SoapySDRUtil: found, probed, streamed at $rate Msps without overflow"
