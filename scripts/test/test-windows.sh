#!/usr/bin/env bash
# Cross-builds dravlik.exe, dravlik-report.exe and the tests for 64-bit Windows with mingw-w64
# (build/win, the windows preset) and runs the tests under Wine with ctest. Installs what it needs
# first and builds the static third-party libraries once (scripts/setup/windows-deps.sh, into
# $DRAVLIK_MINGW_PREFIX, by default /var/cache/dravlik-mingw); those two steps use the package
# registry, everything after them runs inside a private network namespace
# (scripts/test/in-netns.sh -s windows), the Wine server included. Extra arguments go to ctest (for
# example -R FileLock). Prints how long each part took; a test rerun is listed in build/win/reruns.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

export DRAVLIK_MINGW_PREFIX=${DRAVLIK_MINGW_PREFIX:-/var/cache/dravlik-mingw}
jobs=$(nproc)
dir=build/win

# The tests run their own local peers; the machine's proxy settings must not reroute them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

now() { date +%s; }
if [[ "${1:-}" != --in-stage ]]; then
  t0=$(now)
  bash scripts/setup/setup.sh --windows
  bash scripts/setup/windows-deps.sh "$DRAVLIK_MINGW_PREFIX"
  echo "windows timings: dependencies $(($(now) - t0))s" >&2
  exec bash scripts/test/in-netns.sh -s windows -- bash "$0" --in-stage "$@"
fi
shift

t1=$(now)
echo "== windows: configure and build" >&2
# The windows configuration of CMakePresets.json (build/win): -O1, since these binaries only
# run the tests; the zip's programs are built optimised by scripts/package/package.sh.
cmake --preset windows -DDRAVLIK_MINGW_PREFIX="$DRAVLIK_MINGW_PREFIX" >/dev/null
cmake --build --preset windows -j "$jobs"
t2=$(now)

export WINEPREFIX=${WINEPREFIX:-$top/build/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
echo "== windows: test under Wine" >&2
# Wine's sockets are made by its server, in the namespace where the server started: a server of
# this prefix left running from before (perhaps outside this namespace) is stopped first, and
# ours starts here.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
# A prefix is ready only once wineboot has finished: one used earlier lacks the crypto provider
# OpenSSL seeds from, and every TLS context then fails with "error retrieving entropy". A prefix
# without the mark of a finished initialisation is made anew.
ready=$WINEPREFIX/.dravlik-initialised
if [[ ! -f $ready ]]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$ready"
fi
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# A persistent server detached from our pipes (otherwise each test waits for it, or ctest hangs
# on the server's open pipes), stopped at the end whatever happens.
wineserver -p </dev/null >/dev/null 2>&1
# Wine's own background processes (services, devices) start with the first program the server
# runs and keep the descriptors it had: started here, they hold /dev/null rather than the pipes
# through which ctest reads a test's output (which would never reach their end).
wine cmd /c exit </dev/null >/dev/null 2>&1
# The stage's guard, now that the prefix's server runs: as root, no test runs unless the stage
# is isolated, Wine server included.
if ! bash scripts/test/netns-guard.sh --required --wine; then
  echo "windows: the stage's guard did not pass; no test ran" >&2
  exit 1
fi
status=0
reruns=$dir/reruns.txt
: >"$reruns"
output=$dir/ctest-output.log
# Now and then Wine ends a program within milliseconds and with no output at all (seen about once
# in 600 runs, the same program passing when run again), which says nothing about our code. It
# can hit a test, or the listing of a program's tests that ctest makes before running any (then
# ctest runs nothing). Only that runs once more, and each is named; any other failure fails the
# stage.
if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$output"; then
  # Listings that failed: "Path: '<wine> <program>'", then "Result:", then "Output:" and the
  # program's output, empty for the Wine hiccup.
  mapfile -t listings < <(awk '
    /Error running test executable/ { inErr = 1; path = ""; out = ""; next }
    inErr && /^ *Path: / { path = $0; sub(/^ *Path: /, "", path); next }
    inErr && /^ *Output:/ { inOut = 1; next }
    inErr && inOut && /^Call Stack/ { print (out == "" ? "silent " : "other ") path; inErr = inOut = 0; next }
    inErr && inOut && $0 !~ /^[[:space:]]*$/ { out = out $0 }
  ' "$output")
  silent=()
  other=()
  for l in "${listings[@]}"; do
    if [[ $l == silent* ]]; then silent+=("listing of ${l#silent }"); else other+=("${l#other }"); fi
  done
  if ((${#listings[@]} == 0)); then
    while read -r name seconds bytes; do
      if [[ $bytes == 0 ]] && awk -v s="$seconds" 'BEGIN { exit !(s < 1.0) }'; then
        silent+=("$name")
      else
        other+=("$name")
      fi
    done < <(bash scripts/test/ctest-log.sh failed "$dir")
  fi
  if ((${#other[@]} > 0 || ${#silent[@]} == 0)); then
    status=1
  else
    printf '%s\n' "${silent[@]}" >"$reruns"
    echo "== windows: running again what ended at once with no output: ${silent[*]}" >&2
    if ((${#listings[@]} > 0)); then
      # No test ran: the whole run once more.
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
    else
      # Names as an anchored regular expression, their punctuation escaped.
      pattern=$(printf '%s\n' "${silent[@]}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
      ctest --test-dir "$dir" --output-on-failure -R "^($pattern)\$" || status=1
    fi
  fi
fi
t3=$(now)

echo "windows timings: build $((t2 - t1))s, tests $((t3 - t2))s" >&2
exit $status
