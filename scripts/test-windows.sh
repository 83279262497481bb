#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the Windows program build-win/rxsim.exe with mingw-w64, checks
# that it imports only system DLLs, runs the unit tests built as a Windows
# program (build-win/tests/unit_tests.exe) under wine, then the host layer's
# tests (build-win/host_tests.exe: child processes, pipes, the simulator link
# against rxsim.exe), and runs the end-to-end tests against rxsim.exe under
# wine. The end-to-end tests themselves are the native build's (build/), told
# by RXSIM_COMMAND to launch the .exe instead. Last, packs rxsim.exe, its
# README, the licence and the manual page as text into
# build-win/rxsim-windows-x86_64.zip.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

# googletest: its sources, which the Windows unit tests are built from.
# groff-base: renders the manual pages as text for the package.
scripts/setup.sh g++-mingw-w64-x86-64-posix wine64 googletest groff-base
scripts/build.sh >/dev/null

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON -DBUILD_BENCH=ON >/dev/null
cmake --build build-win -j2
exe=$root/build-win/rxsim.exe

# Anything beyond the system's own DLLs would have to ship beside the .exe
# (and would be missing under wine, where only those exist).
for program in "$exe" "$root/build-win/host_tests.exe" "$root/build-win/host_test_child.exe"; do
  name=$(basename "$program")
  imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$name imports:" $imports
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll | ntdll.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll) ;;
      *)
        echo "test-windows: $name imports $dll, which is not a system DLL" >&2
        exit 1
        ;;
    esac
  done
done

# Debian's wine64 package installs its loader and server outside PATH.
find_tool() {
  if [ -x "/usr/lib/wine/$1" ]; then echo "/usr/lib/wine/$1"; else command -v "$@" | head -n 1; fi
}
wine=$(find_tool wine64 wine)
wineserver=$(find_tool wineserver)
case "$root" in
  *[[:space:]]*)
    echo "test-windows: RXSIM_COMMAND is split on spaces; move the checkout to a path without any" >&2
    exit 1
    ;;
esac

export WINEPREFIX=$root/build-win/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko: the program needs neither, and fetching them is not possible here.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
mkdir -p "$WINEPREFIX"

# One persistent server for the whole run, started with its output sent to
# /dev/null. Otherwise the first wine process starts a server that inherits
# and holds the test's pipes, and a test waiting for end of output hangs.
timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
timeout 60 "$wineserver" -w >/dev/null 2>&1 || true
stop_server() {
  timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
  timeout 30 "$wineserver" -w >/dev/null 2>&1 || true
}
trap stop_server EXIT
timeout 30 "$wineserver" -p </dev/null >/dev/null 2>&1
timeout 300 "$wine" wineboot -i </dev/null >/dev/null 2>&1
# A crashing program must end at once instead of waiting for a debugger.
timeout 60 "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
echo "test-windows: built and prepared in $((SECONDS - started)) s"

# ---- Unit tests as a Windows program ----
unit_started=$SECONDS
# In two shards side by side, one per core: the long kernel runs dominate,
# and one process would leave a core idle.
shard_pids=()
for shard in 0 1; do
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard timeout 600 \
    "$wine" "$root/build-win/tests/unit_tests.exe" --gtest_brief=1 </dev/null \
    >"$root/build-win/unit-tests-$shard.log" 2>&1 &
  shard_pids+=($!)
done
for shard in 0 1; do
  if ! wait "${shard_pids[$shard]}"; then
    cat "$root/build-win/unit-tests-$shard.log" >&2
    echo "test-windows: unit_tests.exe failed (shard $shard of 2)" >&2
    exit 1
  fi
  grep -E '^\[ *(PASSED|SKIPPED|FAILED) *\]|tests? from .* ran' "$root/build-win/unit-tests-$shard.log" || true
done
# The console reader's tests need a real console, which wine gives a
# program whose standard input is a terminal: run them once more in a
# pseudo-terminal. Its input is held open (the sleep) but never written:
# when it ends, wine's console waits for a terminal's answer that no longer
# comes, for seconds.
console_log=$root/build-win/console-tests.log
held_input=$root/build-win/console-tests.input
rm -f "$held_input"
mkfifo "$held_input"
sleep 150 >"$held_input" &
holder=$!
status=0
timeout 120 script -qec "$wine $root/build-win/tests/unit_tests.exe --gtest_filter=Win32Layer.RealConsole* --gtest_color=no" \
  "$console_log.raw" <"$held_input" >/dev/null 2>&1 || status=$?
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
rm -f "$held_input"
# The console draws its output with cursor movements; keep the text alone.
sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$console_log.raw" | tr -d '\r' >"$console_log"
if ((status != 0)); then
  cat "$console_log" >&2
  echo "test-windows: the console tests failed (status $status)" >&2
  exit 1
fi
if ! grep -q 'OK.*RealConsole' "$console_log"; then
  cat "$console_log" >&2
  echo "test-windows: the console tests did not run in a console" >&2
  exit 1
fi
echo "test-windows: unit tests under wine took $((SECONDS - unit_started)) s"

# ---- The host layer as a Windows program ----
# It starts its test child and rxsim.exe, both beside it, as Windows child
# processes: wine runs them without a launcher in between. Run once more
# only when wine quit before the program wrote a line (see below).
host_started=$SECONDS
host_log=$root/build-win/host-tests.log
run_host_tests() {
  timeout 300 "$wine" "$root/build-win/host_tests.exe" --gtest_brief=1 </dev/null >"$host_log" 2>&1
}
if ! run_host_tests; then
  if [ -s "$host_log" ] || ! run_host_tests; then
    cat "$host_log" >&2
    echo "test-windows: host_tests.exe failed" >&2
    exit 1
  fi
fi
grep -E '^\[ *(PASSED|SKIPPED|FAILED) *\]|tests? from .* ran' "$host_log" || true
echo "test-windows: host layer tests under wine took $((SECONDS - host_started)) s"

# One at a time: the pacing test wants the processor to itself. A failed
# test runs once more, with the output of both tries kept: wine has been
# seen to quit with status 1 within 50 ms, before the program wrote a byte
# (once in some sixty runs of the suite, never reproduced since).
tests_started=$SECONDS
RXSIM_COMMAND="$wine $exe" timeout 900 \
  ctest --test-dir build -R '^EndToEnd\.' --timeout 120 --output-on-failure --repeat until-pass:2
echo "test-windows: end-to-end tests under wine took $((SECONDS - tests_started)) s"

# Every kernel set the CPU runs, forced in turn: synth_timing.exe checks each
# against the plain kernel and fails on any differing byte; the byte-for-byte
# end-to-end tests then run once more with each set forced in rxsim.exe.
timeout 300 "$wine" "$root/build-win/bench/synth_timing.exe" 0.2 </dev/null
for kernels in plain avx2; do
  RXSIM_KERNELS=$kernels RXSIM_COMMAND="$wine $exe" timeout 300 \
    ctest --test-dir build -R '^EndToEnd\.(AgcRun|TypicalRun)' --timeout 120 --output-on-failure \
    --repeat until-pass:2 ||
    { echo "test-windows: end-to-end blocks differ with RXSIM_KERNELS=$kernels" >&2; exit 1; }
  echo "test-windows: rxsim.exe with RXSIM_KERNELS=$kernels gives the native build's bytes"
done

# ---- The Windows package ----
package_started=$SECONDS
(cd build-win && cpack >/dev/null)
package=$root/build-win/rxsim-windows-x86_64.zip
# Every program with its manual page as text, the README and the licence.
expected=(README.txt LICENSE.txt rxsim.exe rxsim.txt)
contents=$(cmake -E tar tf "$package" | sort)
wanted=$(printf 'rxsim-windows-x86_64/%s\n' "${expected[@]}" | sort)
if [ "$contents" != "$wanted" ]; then
  echo "test-windows: the package holds"$'\n'"$contents"$'\n'"instead of"$'\n'"$wanted" >&2
  exit 1
fi
# The version: in the README's title, the manual page's footer and the .exe.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
[ -n "$version" ] || { echo "test-windows: no project version in build-win/CMakeCache.txt" >&2; exit 1; }
unpacked=$root/build-win/package-check
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$package")
# grep without -q reads to the end: stopping early would cut strings off,
# and its failure would fail the pipeline.
for f in README.txt rxsim.txt rxsim.exe; do
  strings -a "$unpacked/rxsim-windows-x86_64/$f" | grep -F "rxsim $version" >/dev/null ||
    { echo "test-windows: $f in the package does not name rxsim $version" >&2; exit 1; }
done
rm -rf "$unpacked"
echo "test-windows: packed $(basename "$package") ($(stat -c %s "$package") bytes) in $((SECONDS - package_started)) s"
echo "test-windows: whole stage took $((SECONDS - started)) s"
