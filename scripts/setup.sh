#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing rxsim needs, if it is missing.
# Extra Debian packages can be named as arguments.
set -euo pipefail
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev
  # rxsim-capture: spectra, drawing (with a font for its labels), JSON
  pkgconf libfftw3-dev libcairo2-dev fonts-dejavu-core nlohmann-json3-dev
  # the SoapySDR module, its command-line and Python clients (Debian's python3)
  libsoapysdr-dev soapysdr-tools python3-soapysdr python3-numpy
  # the manual pages, turned into roff at build time
  scdoc
  "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
