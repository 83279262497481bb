#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The typical run, captured: builds rxsim and rxsim-capture, records four
# seconds at 2048000 Hz around 433.92 MHz from a live simulator, and leaves
# the SigMF recording and the spectrum/waterfall picture in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/rxsim-capture --rate 2048000 --tune 433920000 --seconds 4 --out out/demo
echo
echo "SigMF recording:        $PWD/out/demo.sigmf-data, $PWD/out/demo.sigmf-meta"
echo "spectrum and waterfall: $PWD/out/demo.png"
