#!/usr/bin/env bash
# Configures and builds the fuzz build in build/fuzz: clang++-14, the libraries instrumented for
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target
# (DRAVLIK_FUZZ=ON; no tests, no benchmarks, no programs). Arguments are the targets to build
# (all when none). Used by scripts/fuzz/fuzz.sh and scripts/fuzz/fuzz-smoke.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Line tables only: crash stacks keep file and line, the build writes far less.
# The fuzz configuration of CMakePresets.json.
cmake --preset fuzz "${launcher[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset fuzz -j "$(nproc)" "${targets[@]}"
