#!/usr/bin/env bash
# A demonstration run: the probe against a local API for gateway.test that goes through a fixed
# sequence of outages (a 503 spell, refused connections, a TLS stall, a response stall) and one
# restart of the probe, then dravlik-report on the log it wrote, with the HTML page rendered to
# a PNG by headless Chromium.
#
#   scripts/report/demo-report.sh OUTDIR [SCALE]
#
# SCALE stretches or shrinks the phases (1: about six and a half minutes). OUTDIR receives
# work/ (the probe's working directory and its log), report.txt, report.json, report.html and
# report.png. Everything runs in a private network namespace (root): the probe's HTTP DNS
# service and the API exist only on its `lo`, so nothing leaves the machine.
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")
top=$(cd "$(dirname "$self")/../.." && pwd)

if [[ "${1:-}" == --inside ]]; then
  out=$2
  scale=$3
  bin=$4
  if [[ "${DRAVLIK_NETNS:-}" != 1 ]]; then
    echo "demo-report: no private network namespace; refusing to run the probe" >&2
    exit 1
  fi
  rm -rf "$out/work"
  mkdir -p "$out/work"
  "$bin/tests/peers/dravlik-demo-peer" "$out" "$scale" >"$out/peer.txt" &
  peer=$!
  for _ in $(seq 100); do
    grep -q ready "$out/peer.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$out/peer.txt" || { echo "demo-report: the peer did not start" >&2; exit 1; }
  export SSL_CERT_FILE=$out/ca.pem
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

  cd "$out/work"
  probe() { "$bin/tools/probe/dravlik" -host gateway.test:8443 -uri /health -itv 1s >/dev/null 2>&1 & }
  probe
  # The restart falls into the "up" spell after the refused connections.
  sleep "$(awk "BEGIN { print 190 * $scale }")"
  kill -KILL $!
  sleep "$(awk "BEGIN { print 5 * $scale }")"
  probe
  wait "$peer"
  kill -TERM $!
  wait || true
  cd "$out"

  report=$bin/tools/report/dravlik-report
  "$report" --html report.html --csv probes.csv work >report.txt || true
  "$report" --format json work >report.json || true
  "$top/scripts/report/render-report.sh" report.html report.png 1100 1500
  exit 0
fi

if (($# < 1)); then
  echo "usage: $0 OUTDIR [SCALE]" >&2
  exit 2
fi
out=$(realpath -m "$1")
scale=${2:-1}
mkdir -p "$out"

bash "$top/scripts/setup/setup.sh"
if ! command -v chromium >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends chromium
fi
(cd "$top" && cmake --preset dev >/dev/null)
cmake --build "$top/build/dev" -j "$(nproc)" --target dravlik dravlik-report dravlik-demo-peer
exec "$top/scripts/test/in-netns.sh" -a 119.29.29.29 -- "$self" --inside "$out" "$scale" "$top/build/dev"
