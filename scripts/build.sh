#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds rxsim into build/ (release, tests and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
