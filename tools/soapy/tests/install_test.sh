#!/usr/bin/env bash
# Installs the build into a scratch prefix and packages it: the files land in
# their conventional places, SoapySDR finds the module under that prefix, and
# the .deb holds the same files under /usr.
set -euo pipefail
build=$1
module_dir=$2  # relative to the prefix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/rxsim bin/rxsim-capture bin/rxsim-tcp "$module_dir/librxsimSupport.so"; do
  [ -f "$work/prefix/$f" ] || fail "$f not installed"$'\n'"$(cd "$work/prefix" && find . -type f)"
done

out=$(env -u SOAPY_SDR_PLUGIN_PATH SOAPY_SDR_ROOT="$work/prefix" SoapySDRUtil --find 2>&1)
grep -qF "driver = rxsim" <<<"$out" || fail "SoapySDRUtil --find under $work/prefix:"$'\n'"$out"
out=$(env -u SOAPY_SDR_PLUGIN_PATH SOAPY_SDR_ROOT="$work/prefix" SoapySDRUtil --info 2>&1)
grep -qF "$work/prefix/$module_dir/librxsimSupport.so" <<<"$out" || fail "module not loaded from the prefix:"$'\n'"$out"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null)
deb=$(ls "$work"/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/rxsim ./usr/bin/rxsim-capture ./usr/bin/rxsim-tcp "./usr/$module_dir/librxsimSupport.so"; do
  grep -qF " $f" <<<"$contents" || fail "$(basename "$deb") lacks $f"$'\n'"$contents"
done
echo "installed and found under a scratch prefix; $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
