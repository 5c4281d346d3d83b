#!/usr/bin/env bash
# Builds the probe (build/release) and runs it in the current working directory, which then
# holds dravlik.lock and dravlik.log. Arguments go to the probe, for example:
#   scripts/run.sh -host api.example.com -itv 5s
# Only the probe and what it links are built (the release configuration's `dravlik` target),
# not the report tool or the manual pages. Whatever the probe does, its exit status is this
# script's; when it cannot be built, the script says so and exits 1 without running anything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

bash "$top/scripts/setup.sh"
# The release configuration of CMakePresets.json; presets are read from the current directory.
# The build's own output goes to a file, shown only when the build fails.
log=$top/build/run-build.log
mkdir -p "$top/build"
echo "run: building the probe (build/release)" >&2
if ! (cd "$top" && cmake --preset release && cmake --build --preset release --target dravlik \
  -j "$(nproc)") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run: building the probe failed (the whole output is in $log); nothing was run" >&2
  exit 1
fi

probe="$top/build/release/tools/probe/dravlik"
if [[ ! -x $probe ]]; then
  echo "run: the build finished but left no probe at $probe; nothing was run" >&2
  exit 1
fi
exec "$probe" "$@"
