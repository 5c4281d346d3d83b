#!/usr/bin/env bash
# The test command's fuzz stage: builds build/fuzz, then for each fuzz target replays its
# checked-in corpus (every input must pass) and makes a fixed number of seeded runs from it
# (-runs=N -seed=1, the same inputs every time). New corpus entries and crash files stay under
# build/fuzz/smoke/; a crash, a property violation or a time-out fails the stage. A slow target
# names a smaller count of its own ("smoke-runs=N" in <corpus folder>.options, with its libFuzzer
# flags; see scripts/fuzz/fuzz-targets.sh).
#
#   scripts/fuzz/fuzz-smoke.sh [RUNS]     (default 300000 per target; a count of its own wins)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
# Stacks for undefined behaviour too (AddressSanitizer prints them anyway).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
runs=${1:-300000}

# The fuzz targets and what they link, nothing else.
mapfile -t targets < <(bash scripts/fuzz/fuzz-targets.sh | cut -d' ' -f1)
bash scripts/fuzz/fuzz-build.sh "${targets[@]}"
# One target at a time on each core: each run is one process, single-threaded, and its inputs
# depend only on the seed, so running them side by side changes nothing but the time.
parallel=${DRAVLIK_FUZZ_JOBS:-$(nproc)}
# smoke <name> <dir> <corpus>: replays the corpus, then the seeded runs; the outcome, one line,
# goes to standard error and to build/fuzz/smoke/<name>/result ("ok" or "failed").
smoke() {
  local name=$1 dir=$2 corpus=$3
  local exe=build/fuzz/$dir/$name
  local work=build/fuzz/smoke/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes"
  echo failed >"$work/result"
  if [[ ! -x $exe || ! -d $corpus ]]; then
    echo "fuzz-smoke: $name: no executable $exe or no corpus $corpus" >&2
    return
  fi
  local start=$SECONDS flags n stats
  mapfile -t flags < <(bash scripts/fuzz/fuzz-options.sh flags "$corpus")
  n=$(bash scripts/fuzz/fuzz-options.sh smoke-runs "$corpus")
  n=${n:-$runs}
  # Each checked-in input once: the regression inputs of earlier crashes among them.
  if ! "$exe" -timeout=10 "${flags[@]}" "$corpus"/* >"$work/replay.log" 2>&1; then
    { echo "fuzz-smoke: $name: replaying $corpus failed:"; tail -n 40 "$work/replay.log"; } >&2
    return
  fi
  if ! "$exe" -runs="$n" -seed=1 -timeout=10 -print_final_stats=1 "${flags[@]}" \
    -artifact_prefix="$work/crashes/" "$work/corpus" "$corpus" >"$work/fuzz.log" 2>&1; then
    { echo "fuzz-smoke: $name: failed after seeded runs; crash files in $work/crashes:"
      tail -n 40 "$work/fuzz.log"; } >&2
    return
  fi
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/fuzz.log" | tail -n 1 || true)
  echo "fuzz-smoke: $name: ok in $((SECONDS - start)) s: ${stats:-no summary}" >&2
  echo ok >"$work/result"
}
names=()
while read -r name dir corpus; do
  names+=("$name")
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  smoke "$name" "$dir" "$corpus" &
done < <(bash scripts/fuzz/fuzz-targets.sh)
wait
status=0
for name in "${names[@]}"; do
  [[ $(cat "build/fuzz/smoke/$name/result" 2>/dev/null) == ok ]] || status=1
done
exit $status
