#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence line, "SPDX-License-Identifier: MIT", at the top of every
# tracked source, header, script, CMake and Python file, in that file's
# comment syntax: the first line, or the second after a "#!" line.
#
#   scripts/spdx.sh check   list the files without it; status 1 if any
#   scripts/spdx.sh fix     add it to those files; running it again changes nothing
#
# Data (fuzz seeds, golden tables, suppression lists) and documentation are
# not sources and are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly LINE_TEXT="SPDX-License-Identifier: MIT"

usage() {
  echo "usage: scripts/spdx.sh check|fix" >&2
  exit 2
}
[ $# -eq 1 ] || usage
mode=$1
[ "$mode" = check ] || [ "$mode" = fix ] || usage

# The comment that opens a line in FILE, or nothing when it is no source.
comment_of() {
  case "$1" in
    *.cpp | *.h | *.inc | *.h.in) echo "//" ;;
    *.sh | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt) echo "#" ;;
    *)
      # A script without an extension, such as .ci/run.
      if [ -x "$1" ] && head -c 2 "$1" | grep -q '^#!'; then echo "#"; fi
      ;;
  esac
}

# Whether FILE carries the line where it belongs.
has_line() {
  local first
  first=$(head -n 1 "$1")
  if [[ $first == "#!"* ]]; then
    sed -n 2p "$1" | grep -qF "$LINE_TEXT"
  else
    grep -qF "$LINE_TEXT" <<<"$first"
  fi
}

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "spdx: not a git checkout; the files to look at are the tracked ones" >&2
  exit 2
}

missing=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue # deleted in the work tree
  comment=$(comment_of "$file")
  [ -n "$comment" ] || continue
  has_line "$file" && continue
  if [ "$mode" = check ]; then
    missing+=("$file")
    continue
  fi
  # Rewritten in place (permissions kept), after the "#!" line if there is one.
  tmp=$(mktemp)
  if [[ $(head -n 1 "$file") == "#!"* ]]; then
    { head -n 1 "$file"; echo "$comment $LINE_TEXT"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$comment $LINE_TEXT"; cat "$file"; } >"$tmp"
  fi
  cat "$tmp" >"$file"
  rm -f "$tmp"
  echo "spdx: added to $file"
done < <(git ls-files -z | sort -z)

if ((${#missing[@]})); then
  for file in "${missing[@]}"; do echo "spdx: $file lacks \"$LINE_TEXT\" at its top" >&2; done
  echo "spdx: ${#missing[@]} file(s); scripts/spdx.sh fix adds it" >&2
  exit 1
fi
[ "$mode" = fix ] || echo "spdx: every source file carries the licence line"
