#!/usr/bin/env bash
# Builds the two programs (build/release) and runs the probe in the current working directory,
# which then holds dravlik.lock and dravlik.log. Arguments go to the probe, for example:
#   scripts/run.sh -host api.example.com -itv 5s
# Installs only what building them needs (scripts/setup/setup.sh --run), and builds only the release
# configuration's `dravlik` and `dravlik-report` targets: the probe, and the report tool that
# reads its log afterwards (build/release/tools/report/dravlik-report). Whatever the probe
# does, its exit status is this script's; when they cannot be built, the script says so and
# exits 1 without running anything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

bash "$top/scripts/setup/setup.sh" --run
# The release configuration of CMakePresets.json; presets are read from the current directory.
# The build's own output goes to a file, shown only when the build fails.
log=$top/build/run-build.log
mkdir -p "$top/build"
echo "run: building the probe and the report (build/release)" >&2
if ! (cd "$top" && cmake --preset release && cmake --build --preset release \
  --target dravlik dravlik-report -j "$(nproc)") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run: building the programs failed (the whole output is in $log); nothing was run" >&2
  exit 1
fi

probe="$top/build/release/tools/probe/dravlik"
report="$top/build/release/tools/report/dravlik-report"
for program in "$probe" "$report"; do
  if [[ ! -x $program ]]; then
    echo "run: the build finished but left no program at $program; nothing was run" >&2
    exit 1
  fi
done
exec "$probe" "$@"
