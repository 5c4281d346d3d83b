#!/usr/bin/env bash
# Renders a dravlik-report HTML page to a PNG with headless Chromium, to look at it by eye:
#   scripts/report/render-report.sh report.html report.png [width] [height]
# Chromium loads only the local file: the page holds no script and no external reference, and
# every network feature Chromium has of its own is switched off. Debian's chromium is installed
# here on first use (as root) when scripts/setup/setup.sh --test has not installed it already.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 REPORT.html OUT.png [width] [height]" >&2
  exit 2
fi
html=$(realpath "$1")
out=$(realpath -m "$2")
width=${3:-1100}
height=${4:-1400}

if ! command -v chromium >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "render-report: chromium is missing; run as root to install it" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends chromium
fi

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT

timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --disable-default-apps --disable-extensions --hide-scrollbars \
  --user-data-dir="$profile" --window-size="${width},${height}" \
  --screenshot="$out" "file://${html}" >/dev/null 2>&1
[[ -s "$out" ]] || { echo "render-report: no screenshot made" >&2; exit 1; }
echo "$out"
