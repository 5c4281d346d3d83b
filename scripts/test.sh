#!/usr/bin/env bash
# Builds and runs every test: a normal build (build/dev), one under AddressSanitizer +
# UndefinedBehaviorSanitizer (build/asan), then the Windows cross-build under Wine
# (scripts/test-windows.sh, build/win). Installs what it needs first.
# Extra arguments go to ctest (for example -R Rotat).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

# The tests run their own local peers; the machine's proxy settings must not reroute them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

jobs=$(nproc)
status=0
for preset in dev asan; do
  dir=build/$preset
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [[ $preset == asan ]]; then
    flags+=(-DDRAVLIK_SANITIZE=ON -DDRAVLIK_BUILD_BENCHMARKS=OFF)
  fi
  echo "== $preset: configure and build" >&2
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $preset: test" >&2
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then
    status=1
  fi
done
# The Debian package: built, its units verified, lintian, installed in a throwaway copy of the
# system (scripts/test-package.sh, bounded by its own time-outs).
echo "== package: build and check the Debian package" >&2
if ! bash scripts/test-package.sh; then
  status=1
fi
echo "== linux: $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
if ! bash scripts/test-windows.sh "$@"; then
  status=1
fi
echo "== all: $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
exit $status
