#!/usr/bin/env bash
# Keeps the code readable as it grows: no function over 80 lines (clang-tidy's count) and no
# source file over 400 lines, outside the tests and their support code (peers, fixtures, test
# helpers) and the fuzz targets, whose tables and scenarios read best whole.
#
#   scripts/test/sizes.sh [BUILD [COUNTED]]
#
# BUILD: a configured build folder (default build/dev); COUNTED: another one whose sources were
# counted already and are left out here (the test command counts build/dev, then only what
# build/win adds: the Windows-only sources).
# The functions are counted from BUILD's compile_commands.json, so only the sources that build
# compiles. Exits 1 and names each offender.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$top/build/dev}")
counted=${2:+$(realpath "$2")/compile_commands.json}
cd "$top"

# What is exempt: tests, their support code, and the fuzz targets.
exempt='(_test\.(cpp|h)|_fuzz\.cpp|/testing/|/testpeer/|/testsupport/|/wintest/|test_util\.h|^tests/|/cmake/testdata/)'

status=0
mapfile -t sources < <(python3 -c '
import json, sys
files = lambda db: {e["file"] for e in json.load(open(db))} if db else set()
for f in sorted(files(sys.argv[1]) - files(sys.argv[2])):
    print(f)' "$build/compile_commands.json" "$counted" | sed "s|^$top/||" | grep -Ev "$exempt" || true)
if ((${#sources[@]} == 0)); then
  echo "sizes.sh: no sources in $build/compile_commands.json" >&2
  exit 2
fi

# clang reads a mingw build's flags, but not where that g++ keeps its C++ headers: tell it.
extra=()
if grep -q 'w64-mingw32' "$build/compile_commands.json"; then
  extra+=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
  while read -r dir; do
    [[ $dir == */c++* ]] && extra+=("--extra-arg=-isystem$dir")
  done < <(x86_64-w64-mingw32-g++-posix -E -x c++ -v /dev/null 2>&1 |
    sed -n '/#include <...>/,/End of/{s/^ //p}')
fi

tidy=$(printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$build" --quiet "${extra[@]}" \
  --header-filter="^$top/(platform|pkg|quillorant|tools)/" \
  --checks='-*,readability-function-size' \
  --config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 80}]}' \
  2>/dev/null | sed "s|^$top/||" || true)
# A source clang could not read would be counted as having no long function.
unread=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: error: ' <<<"$tidy" | sort -u || true)
if [[ -n "$unread" ]]; then
  echo "sources clang-tidy could not read:" >&2
  echo "$unread" >&2
  status=1
fi
long=$(grep -E 'warning: function .* exceeds' <<<"$tidy" | sort -u || true)
if [[ -n "$long" ]]; then
  echo "functions over 80 lines:" >&2
  echo "$long" >&2
  status=1
fi

big=$(git ls-files '*.cpp' '*.h' '*.c' | grep -Ev "$exempt" | xargs wc -l | awk '$2 != "total" && $1 > 400' || true)
if [[ -n "$big" ]]; then
  echo "sources over 400 lines:" >&2
  echo "$big" >&2
  status=1
fi
if ((status == 0)); then
  echo "sizes: ${#sources[@]} sources, no function over 80 lines, no file over 400 lines" >&2
fi
exit "$status"
