#!/usr/bin/env bash
# Lists the fuzz targets, one a line: name, source folder (relative to the repo top) and seed
# corpus folder. A target is <folder>/<name>.cpp with <name> ending in _fuzz; its checked-in
# corpus is <folder>/fuzz/<name without _fuzz>/. A file <corpus folder>.options beside it, when
# there is one, holds settings for every run of the target, one a line: libFuzzer flags
# ("-max_len=65536") and "smoke-runs=N", the fuzz stage's run count for a slow target (see
# scripts/fuzz/fuzz-options.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
find platform pkg quillorant tools -name '*_fuzz.cpp' | sort | while read -r src; do
  dir=$(dirname "$src")
  name=$(basename "$src" .cpp)
  echo "$name $dir $dir/fuzz/${name%_fuzz}"
done
