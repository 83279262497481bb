#!/usr/bin/env bash
# Cross-builds the Windows program build-win/rxsim.exe with mingw-w64, checks
# that it imports only system DLLs, and runs the end-to-end tests against it
# under wine. The tests themselves are the native build's (build/), told by
# RXSIM_COMMAND to launch the .exe instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

scripts/setup.sh g++-mingw-w64-x86-64-posix wine64
scripts/build.sh >/dev/null

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=ON >/dev/null
cmake --build build-win -j2
exe=$root/build-win/rxsim.exe

# Anything beyond the system's own DLLs would have to ship beside the .exe.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "rxsim.exe imports:" $imports
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll | ntdll.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll) ;;
    *)
      echo "test-windows: rxsim.exe imports $dll, which is not a system DLL" >&2
      exit 1
      ;;
  esac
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
