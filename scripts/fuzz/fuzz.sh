#!/usr/bin/env bash
# Runs one fuzz target for a while:
#
#   scripts/fuzz/fuzz.sh TARGET [SECONDS]   (default 300 s; scripts/fuzz/fuzz-targets.sh lists
#                                           the targets)
#
# Builds build/fuzz, seeds build/fuzz/corpus/TARGET from the checked-in corpus (new entries stay
# there, under the build folder), fuzzes for SECONDS and prints the executions, the final
# coverage (cov: edges, ft: features) and any crash file (build/fuzz/crashes/TARGET/). A crash
# is fixed in the code and its input copied into the checked-in corpus as a regression input.
# Exit status: 0 when nothing was found, 1 otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
# Stacks for undefined behaviour too (AddressSanitizer prints them anyway).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if (($# < 1)); then
  echo "usage: scripts/fuzz/fuzz.sh TARGET [SECONDS]" >&2
  bash scripts/fuzz/fuzz-targets.sh | cut -d' ' -f1 >&2
  exit 2
fi
target=$1
seconds=${2:-300}
line=$(bash scripts/fuzz/fuzz-targets.sh | awk -v t="$target" '$1 == t')
if [[ -z $line ]]; then
  echo "fuzz: no target $target; targets:" >&2
  bash scripts/fuzz/fuzz-targets.sh | cut -d' ' -f1 >&2
  exit 2
fi
read -r name dir seed <<<"$line"

bash scripts/fuzz/fuzz-build.sh "$name"
corpus=build/fuzz/corpus/$name
crashes=build/fuzz/crashes/$name
mkdir -p "$corpus" "$crashes"
cp -n "$seed"/* "$corpus"/ 2>/dev/null || true
log=build/fuzz/$name.log
status=0
# The target's own libFuzzer flags (<corpus folder>.options), if any.
mapfile -t flags < <(bash scripts/fuzz/fuzz-options.sh flags "$seed")
"build/fuzz/$dir/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  "${flags[@]}" -artifact_prefix="$crashes/" "$corpus" >"$log" 2>&1 || status=1

last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
echo "fuzz: $name for $seconds s: $last"
grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
echo "fuzz: corpus $corpus: $(find "$corpus" -type f | wc -l) inputs; log $log"
if ((status != 0)) || [[ -n $(ls -A "$crashes") ]]; then
  grep -E 'ERROR|property violated|runtime error|SUMMARY' "$log" | head -n 20 || true
  echo "fuzz: crash files:"
  ls -l "$crashes"
  exit 1
fi
