#!/usr/bin/env bash
# Builds rxsim and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build -j2 --output-on-failure
