#!/usr/bin/env bash
# Builds and runs every test: a normal build (build/dev), one under AddressSanitizer +
# UndefinedBehaviorSanitizer (build/asan), one under ThreadSanitizer (build/tsan), then the
# Debian package's checks (scripts/test/test-package.sh) and the package under a real systemd
# (scripts/test/test-systemd.sh), then replays the fuzz targets' corpora and makes a fixed number
# of seeded fuzz runs (scripts/fuzz/fuzz-smoke.sh, build/fuzz), then the Windows cross-build
# under Wine (scripts/test/test-windows.sh, build/win), then the code's function and file sizes
# (scripts/test/sizes.sh).
# Installs what it needs first. Every stage's tests then run inside a private network namespace
# of that stage's own (scripts/test/in-netns.sh -s STAGE), where the stage's guard
# (scripts/test/netns-guard.sh --required) first shows that nothing can leave the machine: as
# root, a stage whose guard does not pass, or finds no stage, fails without running its tests.
# The last lines give each stage's time, every skipped test with its reason, and every Windows
# test that was run again. Extra arguments go to ctest (for example -R Rotat).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup/setup.sh --windows --test
# The Windows stage's static libraries (OpenSSL, c-ares, GoogleTest: about 6 minutes on 2 cores
# the first time, nothing afterwards) are built meanwhile at the lowest priority, so that they
# take only the processor time the Linux stages leave idle (their tests mostly wait on peers and
# timers); the Windows stage waits for them. This step fetches sources from the package
# registry, so it runs outside the stages' namespaces.
export DRAVLIK_MINGW_PREFIX=${DRAVLIK_MINGW_PREFIX:-/var/cache/dravlik-mingw}
mkdir -p build
nice -n 19 bash scripts/setup/windows-deps.sh "$DRAVLIK_MINGW_PREFIX" >build/windows-deps.log 2>&1 &
deps_pid=$!

# The tests run their own local peers; the machine's proxy settings must not reroute them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

jobs=$(nproc)
status=0
# What failed, said again at the very end: a log is often read from its tail.
failed=()
timings=()
summary=$top/build/test-summary.log
skipped=$top/build/test-skipped.log
: >"$summary"
: >"$skipped"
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
    TSAN_OPTIONS="suppressions=$top/scripts/test/tsan.supp:second_deadlock_stack=1:log_path=$reports/report" \
    bash scripts/test/in-netns.sh -s "$preset" -- \
      bash -c 'bash scripts/test/netns-guard.sh --required && exec "$@"' guard \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$dir/ctest.log"; then
    stage_failed "$preset"
    grep -hE '^(in-netns|netns-guard: FAILED): ' "$dir/ctest.log" | sed "s/^/$preset: /" >>"$summary" || true
    sed -n '/The following tests FAILED/,$p' "$dir/ctest.log" | sed "s/^/$preset: /" >>"$summary"
  fi
  bash scripts/test/ctest-log.sh skipped "$dir" | sed "s/^/$preset: /" >>"$skipped"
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
# The Debian package: made from the dev build's programs (no third compile of them), its units
# verified, lintian, installed in a throwaway copy of the system (scripts/test/test-package.sh,
# bounded by its own time-outs).
echo "== package: build and check the Debian package" >&2
stage_start=$SECONDS
if ! bash scripts/test/in-netns.sh -s package -- \
  bash -c 'bash scripts/test/netns-guard.sh --required && bash scripts/test/test-package.sh --from build/dev' 2>&1 |
  tee build/test-package.log; then
  stage_failed package
  grep -h 'FAILED' build/test-package.log | sed 's/^/package: /' >>"$summary" || true
fi
timings+=("package $((SECONDS - stage_start)) s")
# The package under a real systemd: installed, started, killed and upgraded in a booted Debian
# container (scripts/test/test-systemd.sh: it makes its root file system outside, and runs the
# rest in its own private network namespace).
echo "== systemd: the package in a booted container" >&2
stage_start=$SECONDS
if ! bash scripts/test/test-systemd.sh --from build/dev 2>&1 | tee build/test-systemd.log; then
  stage_failed systemd
  grep -hE '^(test-systemd: FAILED|in-netns: |netns-guard: FAILED)' build/test-systemd.log |
    sed 's/^/systemd: /' >>"$summary" || true
fi
timings+=("systemd $((SECONDS - stage_start)) s")
echo "== linux: $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
stage_start=$SECONDS
echo "== fuzz: build, replay the corpora, seeded runs" >&2
if ! bash scripts/test/in-netns.sh -s fuzz -- \
  bash -c 'bash scripts/test/netns-guard.sh --required && bash scripts/fuzz/fuzz-smoke.sh' 2>&1 |
  tee build/fuzz-smoke.log; then
  stage_failed fuzz
  grep -hE '^(fuzz-smoke: .*(fail|no executable)|netns-guard: FAILED|in-netns: )' \
    build/fuzz-smoke.log | sed 's/^/fuzz: /' >>"$summary" || true
fi
echo "== fuzz: $((SECONDS - stage_start)) s" >&2
timings+=("fuzz $((SECONDS - stage_start)) s")
stage_start=$SECONDS
rm -f build/win/reruns.txt
deps_ok=true
if ! wait "$deps_pid"; then
  deps_ok=false
  echo "windows-deps: FAILED: building the mingw libraries failed; the end of build/windows-deps.log:" >&2
  tail -n 30 build/windows-deps.log >&2
fi
echo "== windows: the mingw libraries were ready $((SECONDS - stage_start)) s into the stage" >&2
if ! $deps_ok || ! bash scripts/test/test-windows.sh "$@" 2>&1 | tee build/test-windows.log; then
  stage_failed windows
  $deps_ok || echo "windows: building the mingw libraries failed (build/windows-deps.log)" >>"$summary"
  grep -hE '^(in-netns: windows|windows-deps|setup|netns-guard: FAILED): ' build/test-windows.log 2>/dev/null |
    sed 's/^/windows: /' >>"$summary" || true
  { sed -n '/The following tests FAILED/,$p' build/test-windows.log 2>/dev/null || true; } |
    sed 's/^/windows: /' >>"$summary"
fi
bash scripts/test/ctest-log.sh skipped build/win | sed 's/^/windows: /' >>"$skipped"
timings+=("windows $((SECONDS - stage_start)) s")
# The code's sizes: no function over 80 lines, no source over 400 (scripts/test/sizes.sh), over
# the sources of the Linux build and then those only Windows compiles. Reads sources only.
stage_start=$SECONDS
echo "== sizes: functions and files" >&2
for dir in build/dev build/win; do
  counted=()
  [[ $dir == build/win ]] && counted=(build/dev)
  if [[ -f $dir/compile_commands.json ]] &&
    ! bash scripts/test/sizes.sh "$dir" "${counted[@]}" 2>&1 | tee "$dir/sizes.log"; then
    stage_failed "sizes ($dir)"
    grep -hE '^(  |[^ ]+:[0-9]+:)' "$dir/sizes.log" | sed 's/^/sizes: /' >>"$summary" || true
  fi
done
timings+=("sizes $((SECONDS - stage_start)) s")
echo "== stages: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')" >&2
echo "== all: $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
if [[ -s $skipped ]]; then
  echo "== skipped tests ($(wc -l <"$skipped")):" >&2
  cat "$skipped" >&2
else
  echo "== skipped tests: none" >&2
fi
if [[ -s build/win/reruns.txt ]]; then
  echo "== Windows tests run a second time (ended at once with no output): $(paste -sd' ' build/win/reruns.txt)" >&2
else
  echo "== Windows tests run a second time: none" >&2
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "== not root: no stage ran in a private network namespace, so the namespace and" \
    "end-to-end suites above did not run, nor the package's install check" >&2
fi
if ((${#failed[@]})); then
  echo "== FAILED stages: ${failed[*]}" >&2
  cat "$summary" >&2
else
  echo "== every stage passed" >&2
fi
exit $status
