#!/usr/bin/env bash
# A short demo session: builds rxsim, sends the typical command sequence,
# records two seconds of frames to out/demo.bin and summarises them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
mkdir -p out
{
  echo '{"t":"open"}'
  echo '{"t":"rate","hz":2048000}'
  echo '{"t":"tune","hz":433920000}'
  echo '{"t":"start"}'
  sleep 2
} | build/rxsim >out/demo.bin
size=$(stat -c %s out/demo.bin)
json=$((8 + 135 + 8 + 40))
echo "recorded out/demo.bin: $size bytes"
echo "info frame: $(head -c $((8 + 135)) out/demo.bin | tail -c 135)"
echo "log frame:  $(head -c $json out/demo.bin | tail -c 40)"
echo "I/Q frames: $(((size - json) / 131080)) of 131080 bytes (62.5 per second expected)"
