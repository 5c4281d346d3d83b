#!/usr/bin/env bash
# Writes every output of one dravlik-report binary on the fixture's log sets into a folder, so
# that two binaries (before and after a change) can be compared with `diff -r`:
#
#   scripts/report/report-outputs.sh SETS REPORT OUT
#
# SETS is made and filled on first use by the dravlik-report-fixture beside REPORT, or else by
# the one of REPORT's build tree (the scenario, 20 MB of steady probing, the scenario with the
# probe's detail, the fleet, and the report fuzzers' corpora as plain logs); give both runs the
# same SETS. OUT is emptied, then
# gets for each run NAME.out, NAME.err and NAME.rc (standard output, standard error, exit
# status) and the files the run wrote: text, JSON, Prometheus, CSV, HTML and --output;
# --bucket; only the ".gz" backups; a --since/--until window across the scenario's restart; the
# fleet as text, JSON and HTML; every corpus file as a hostile log; usage errors.
# The Prometheus output's recent-window gauges and the certificates' days left count from now:
# runs of two binaries agree there only when they run within the same second.
set -euo pipefail

if (($# != 3)); then
  echo "usage: report-outputs.sh SETS REPORT OUT" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
sets=$(realpath -m "$1")
report=$(realpath "$2")
out=$(realpath -m "$3")

fixture=$(dirname "$report")/dravlik-report-fixture
if [[ ! -x $fixture ]]; then
  # A build tree's: tools/report/dravlik-report and tests/fixtures/dravlik-report-fixture.
  fixture=$(dirname "$report")/../../tests/fixtures/dravlik-report-fixture
fi
if [[ ! -f "$sets/fleet.args" ]]; then
  mkdir -p "$sets/scenario" "$sets/steady" "$sets/fleet" "$sets/corpus/report" "$sets/corpus/gz"
  "$fixture" "$sets/scenario" >/dev/null
  "$fixture" "$sets/steady" 20 >/dev/null
  # The report fuzzer's input is a 13-byte head and the log; the gzip fuzzer's one byte and the
  # file.
  for f in "$top"/tools/report/fuzz/report/*; do
    tail -c +14 "$f" >"$sets/corpus/report/$(basename "$f")"
  done
  for f in "$top"/tools/report/fuzz/report_gzip/*; do
    tail -c +2 "$f" >"$sets/corpus/gz/$(basename "$f").log.gz"
  done
  "$fixture" --fleet "$sets/fleet" >"$sets/fleet.args.tmp"
  mv "$sets/fleet.args.tmp" "$sets/fleet.args"
fi
# The scenario with the probe's detail (phases, addresses, certificates); made on its own, so
# that SETS made before it had one gain it.
if [[ ! -f "$sets/detail/dravlik.log" ]]; then
  rm -rf "$sets/detail"
  mkdir -p "$sets/detail"
  "$fixture" --detail "$sets/detail" >/dev/null
fi

rm -rf "$out"
mkdir -p "$out"
run() {  # NAME ARG...: one run, in OUT, so the files it writes land there
  local name=$1
  shift
  local rc=0
  (cd "$out" && "$report" "$@" >"$name.out" 2>"$name.err") || rc=$?
  echo "$rc" >"$out/$name.rc"
}

for set in scenario steady detail; do
  d=$sets/$set
  run "$set-text" "$d"
  run "$set-json" --format json "$d"
  run "$set-prometheus" --format prometheus "$d"
  run "$set-csv" --csv "$set.csv" "$d"
  run "$set-html" --html "$set.html" "$d"
  run "$set-output" --output "$set.output.json" --format json "$d"
  run "$set-bucket-5m" --bucket 5m "$d"
  run "$set-bucket-1ms" --bucket 1ms --format json "$d"
  run "$set-gz" "$d"/*.gz
  run "$set-gz-json" --format json "$d"/*.gz
done
run scenario-window --since "2026-12-15 10:20:00" --until "2026-12-15 10:50:00" --format json \
  "$sets/scenario"
run scenario-window-10s --since "2026-12-15 10:20:00" --until "2026-12-15 10:50:00" \
  --bucket 10s "$sets/scenario"

mapfile -t fleet <"$sets/fleet.args"
run fleet-text --fleet "${fleet[@]}"
run fleet-json --fleet --format json "${fleet[@]}"
run fleet-html --fleet --html fleet.html "${fleet[@]}"
run fleet-since --fleet --since "2026-12-15 01:30:00" --format json "${fleet[@]}"

for f in "$sets"/corpus/*/*; do
  name=hostile-$(basename "$(dirname "$f")")-$(basename "$f")
  run "$name" "$f"
  run "$name-json" --format json "$f"
  run "$name-csv" --csv "$name.csv" "$f"
done

run usage-unknown-option --bogus
run usage-format --format yaml x
run usage-bucket --bucket 0s x
run usage-fleet-csv --fleet --csv x y
run missing-input /nonexistent/dir
echo "$(find "$out" -type f | wc -l) files in $out"
