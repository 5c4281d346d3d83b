#!/usr/bin/env bash
# Builds the probe (build/release) and runs it in the current working directory, which then
# holds dravlik.lock and dravlik.log. Arguments go to the probe, for example:
#   scripts/run.sh -host api.example.com -itv 5s
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

bash "$top/scripts/setup.sh"
# The release configuration of CMakePresets.json; presets are read from the current directory.
(cd "$top" && cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)")

probe="$top/build/release/tools/probe/dravlik"
if [[ ! -x $probe ]]; then
  echo "run: the probe is not built yet ($probe); the libraries are" >&2
  exit 0
fi
exec "$probe" "$@"
