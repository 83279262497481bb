#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU share of one core taken by the simulator streaming 3.2 MS/s, for the
# Linux build and for rxsim.exe under wine, measured in one run under the
# same load, one program at a time, in alternating rounds:
#
#   bench/cpu_share.sh [seconds per measurement, default 8] [rounds, default 2] [[label=]extra.exe ...]
#
# Needs build/rxsim and build-win/rxsim.exe (scripts/test-windows.sh builds
# both). rxsim.exe runs with the plain kernel forced (RXSIM_KERNELS=plain)
# and with the kernel set it picks; any further .exe named on the command
# line (an older build, say) runs as it is; a label with "plain" in it is
# compared with the Linux build's plain kernel. The wine server works for the
# program (its waits and timers), so its CPU time is shown beside the
# program's and counted in the total.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-8}
rounds=${2:-2}
shift $(($# < 2 ? $# : 2))
extra=("$@")
warm=2

find_tool() {
  if [ -x "/usr/lib/wine/$1" ]; then echo "/usr/lib/wine/$1"; else command -v "$@" | head -n 1; fi
}
wine=$(find_tool wine64 wine)
wineserver=$(find_tool wineserver)
export WINEPREFIX=${WINEPREFIX:-$root/build-win/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
hz=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Streams from the command in "$@" for warm-up plus $seconds and prints the
# program's and the wine server's CPU share in percent of one core.
measure() {
  local fifo pid server s0 w0 t0 s1 w1 t1
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$@" <"$fifo" >/dev/null 2>&1 &
  pid=$!
  exec 7>"$fifo"
  printf '%s\n' '{"t":"open"}' '{"t":"rate","hz":3200000}' '{"t":"start"}' >&7
  sleep "$warm"
  server=$(pgrep -x 'wineserver(64)?' | head -n 1 || true)
  s0=$(ticks "$pid")
  w0=$([ -n "$server" ] && ticks "$server" || echo 0)
  t0=$(date +%s.%N)
  sleep "$seconds"
  s1=$(ticks "$pid")
  w1=$([ -n "$server" ] && ticks "$server" || echo 0)
  t1=$(date +%s.%N)
  exec 7>&-
  wait "$pid" || true
  rm -f "$fifo"
  awk -v s="$((s1 - s0))" -v w="$((w1 - w0))" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
    'BEGIN { wall = t1 - t0; printf "%.1f %.1f\n", s / hz / wall * 100, w / hz / wall * 100 }'
}

# The wine server stays up between the runs, as it does for a host.
timeout 30 "$wineserver" -p </dev/null >/dev/null 2>&1 || true
timeout 300 "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true

labels=("linux best" "linux plain" "wine plain" "wine best")
commands=("env $root/build/rxsim" "env RXSIM_KERNELS=plain $root/build/rxsim"
  "env RXSIM_KERNELS=plain $wine $root/build-win/rxsim.exe" "env $wine $root/build-win/rxsim.exe")
for named in "${extra[@]}"; do
  case "$named" in
    *=*) labels+=("${named%%=*}") exe=${named#*=} ;;
    *) labels+=("wine $named") exe=$named ;;
  esac
  commands+=("env $wine $exe")
done

declare -A program server
for ((round = 1; round <= rounds; round++)); do
  for i in "${!labels[@]}"; do
    # shellcheck disable=SC2086
    read -r p w < <(measure ${commands[$i]})
    program[$i]+=" $p"
    server[$i]+=" $w"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
printf 'CPU share of one core streaming 3.2 MS/s, %s s x %s rounds, median (%% of a core)\n' "$seconds" "$rounds"
printf '%-28s %8s %8s %8s\n' run program server total
declare -A totals
for i in "${!labels[@]}"; do
  p=$(echo "${program[$i]}" | median)
  w=$(echo "${server[$i]}" | median)
  case "${labels[$i]}" in linux*) w=0 ;; esac
  total=$(awk -v p="$p" -v w="$w" 'BEGIN { printf "%.1f", p + w }')
  totals[${labels[$i]}]=$total
  # Against the Linux build with the same kernel choice.
  case "${labels[$i]}" in *plain*) base=${totals[linux plain]} ;; *) base=${totals[linux best]} ;; esac
  ratio=$(awk -v t="$total" -v l="$base" 'BEGIN { if (l > 0) printf "%.2f", t / l; else print "-" }')
  printf '%-28s %8s %8s %8s  %sx Linux\n' "${labels[$i]}" "$p" "$w" "$total" "$ratio"
done
