#!/usr/bin/env bash
# Builds and runs every test: a normal build (build/dev), one under AddressSanitizer +
# UndefinedBehaviorSanitizer (build/asan), one under ThreadSanitizer (build/tsan), then the
# Debian package's checks (scripts/test-package.sh), then replays the fuzz targets' corpora and
# makes a fixed number of seeded fuzz runs (scripts/fuzz-smoke.sh, build/fuzz), then the Windows
# cross-build under Wine (scripts/test-windows.sh, build/win).
# Installs what it needs first. Extra arguments go to ctest (for example -R Rotat).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

# The tests run their own local peers; the machine's proxy settings must not reroute them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

jobs=$(nproc)
status=0
# What failed, said again at the very end: a log is often read from its tail.
failed=()
timings=()
summary=$top/build/test-summary.log
mkdir -p build
: >"$summary"
stage_failed() {
  failed+=("$1")
  status=1
}
for preset in dev asan tsan; do
  stage_start=$SECONDS
  dir=build/$preset
  # The configurations are CMakePresets.json's. Line tables only (-g1): reports and profiles
  # still name file and line, and the build spends far less time writing the debug information
  # of Boost's templates. The sanitizer builds use -O1, as their documentation suggests; it
  # halves their compile time.
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test" >&2
  # ThreadSanitizer writes its reports to files, not standard error: the end-to-end tests run
  # the programs as child processes (inside network namespaces too, which keep the environment)
  # and keep their standard error to themselves, so a race there would otherwise go unseen.
  # Every report fails the stage. halt_on_error stays off so that one run shows every race.
  reports=$top/$dir/tsan-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS="suppressions=$top/scripts/tsan.supp:second_deadlock_stack=1:log_path=$reports/report" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$dir/ctest.log"; then
    stage_failed "$preset"
    sed -n '/The following tests FAILED/,$p' "$dir/ctest.log" | sed "s/^/$preset: /" >>"$summary"
  fi
  if [[ -n $(ls -A "$reports") ]]; then
    echo "== $preset: ThreadSanitizer reports:" >&2
    cat "$reports"/* >&2
    stage_failed "$preset (ThreadSanitizer reports)"
    { grep -h -A3 '^WARNING: ThreadSanitizer' "$reports"/* || true; } | sed -n '1,40p' |
      sed "s/^/$preset: /" >>"$summary"
  fi
  echo "== $preset: $((SECONDS - stage_start)) s" >&2
  timings+=("$preset $((SECONDS - stage_start)) s")
done
# The Debian package: built, its units verified, lintian, installed in a throwaway copy of the
# system (scripts/test-package.sh, bounded by its own time-outs).
echo "== package: build and check the Debian package" >&2
stage_start=$SECONDS
if ! bash scripts/test-package.sh 2>&1 | tee build/test-package.log; then
  stage_failed package
  grep -h 'FAILED' build/test-package.log | sed 's/^/package: /' >>"$summary" || true
fi
timings+=("package $((SECONDS - stage_start)) s")
echo "== linux: $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
stage_start=$SECONDS
echo "== fuzz: build, replay the corpora, seeded runs" >&2
if ! bash scripts/fuzz-smoke.sh 2>&1 | tee build/fuzz-smoke.log; then
  stage_failed fuzz
  grep -hE '^fuzz-smoke: .*(fail|no executable)' build/fuzz-smoke.log | sed 's/^/fuzz: /' >>"$summary" || true
fi
echo "== fuzz: $((SECONDS - stage_start)) s" >&2
timings+=("fuzz $((SECONDS - stage_start)) s")
stage_start=$SECONDS
if ! bash scripts/test-windows.sh "$@" 2>&1 | tee build/test-windows.log; then
  stage_failed windows
  sed -n '/The following tests FAILED/,$p' build/test-windows.log | sed 's/^/windows: /' >>"$summary"
fi
timings+=("windows $((SECONDS - stage_start)) s")
echo "== stages: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')" >&2
echo "== all: $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
if ((${#failed[@]})); then
  echo "== FAILED stages: ${failed[*]}" >&2
  cat "$summary" >&2
else
  echo "== every stage passed" >&2
fi
exit $status
