#!/usr/bin/env bash
# Cross-builds dravlik.exe, dravlik-report.exe and the tests for 64-bit Windows with mingw-w64
# (build/win, the windows preset) and runs the tests under Wine with ctest. Installs what it needs first and
# builds the static third-party libraries once (scripts/windows-deps.sh, into
# $DRAVLIK_MINGW_PREFIX, by default /var/cache/dravlik-mingw). Extra arguments go to ctest
# (for example -R FileLock). Prints how long each part took.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

export DRAVLIK_MINGW_PREFIX=${DRAVLIK_MINGW_PREFIX:-/var/cache/dravlik-mingw}
jobs=$(nproc)
dir=build/win

# The tests run their own local peers; the machine's proxy settings must not reroute them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

now() { date +%s; }
t0=$(now)
bash scripts/setup.sh --windows
bash scripts/windows-deps.sh "$DRAVLIK_MINGW_PREFIX"
t1=$(now)

echo "== windows: configure and build" >&2
# The windows configuration of CMakePresets.json (build/win): -O1, since these binaries only
# run the tests; the zip's programs are built optimised by scripts/package.sh.
cmake --preset windows -DDRAVLIK_MINGW_PREFIX="$DRAVLIK_MINGW_PREFIX" >/dev/null
cmake --build --preset windows -j "$jobs"
t2=$(now)

# A Wine prefix of our own, made once; a Wine server started before ctest and detached from its
# pipes (otherwise each test waits for it, or ctest hangs on the server's open pipes), stopped
# at the end whatever happens.
export WINEPREFIX=${WINEPREFIX:-$top/build/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
echo "== windows: test under Wine" >&2
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true  # persistent; "already running" is fine
wine cmd /c exit </dev/null >/dev/null 2>&1      # makes the prefix on the first run
status=0
# A failed test runs once more: now and then Wine fails a test process within milliseconds and
# with no output at all (seen once in ~600 runs, the same test passing when run again), which
# says nothing about our code. A test that fails twice fails the stage.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "$@" || status=1
t3=$(now)

echo "windows timings: dependencies $((t1 - t0))s, build $((t2 - t1))s, tests $((t3 - t2))s" >&2
exit $status
