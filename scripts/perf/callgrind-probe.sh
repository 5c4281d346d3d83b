#!/usr/bin/env bash
# Counts the instructions the real probe spends per request, with valgrind's callgrind: exact
# counts, where times on a shared machine are noise. The probe (-itv 1s) runs under callgrind
# for SECONDS against a local nginx (HTTPS, a test CA made here, a new connection per request)
# on 192.0.2.10, inside a private network namespace (root). Only instructions inside a request
# (probe::RequestClient and what it calls: resolution, dial, TLS, the exchange, the two log
# records) are collected, so start-up and the pauses do not count.
#
#   scripts/perf/callgrind-probe.sh BINARY [SECONDS]      (default 60)
#
# Prints the requests whose outcome was written and the instructions per such request; the last
# line reads "callgrind: requests=N instructions_per_request=I". A request cut by the end of the
# run adds its part to the total, the same way in every run of the same length: compare runs of
# equal SECONDS. Not part of the test command (valgrind is slow).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

addr=192.0.2.10
if [[ "${1:-}" != --inside ]]; then
  (($# >= 1)) || { echo "usage: callgrind-probe.sh BINARY [SECONDS]" >&2; exit 2; }
  bin=$(readlink -f "$1")
  [[ -x "$bin" ]] || { echo "callgrind-probe: no program $1" >&2; exit 2; }
  [[ $(id -u) == 0 ]] || { echo "callgrind-probe: must run as root" >&2; exit 2; }
  for tool in valgrind nginx openssl; do
    command -v "$tool" >/dev/null || { echo "callgrind-probe: $tool is missing" >&2; exit 2; }
  done
  exec bash "$top/scripts/test/in-netns.sh" -a "$addr" -- bash "$0" --inside "$bin" "${2:-60}"
fi
bin=$2
seconds=$3
[[ "${DRAVLIK_NETNS:-}" == 1 ]] || { echo "callgrind-probe: no private namespace" >&2; exit 1; }

dir=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
(
  cd "$dir"
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 -subj "/CN=callgrind test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  printf 'subjectAltName=IP:%s\n' "$addr" >server.ext
  openssl req -new "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=$addr" 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
    -days 2 -extfile server.ext 2>/dev/null
)
mkdir -p "$dir/tmp" "$dir/work"
cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  server {
    listen $addr:443 ssl;
    ssl_certificate $dir/server.crt;
    ssl_certificate_key $dir/server.key;
    # Debian's nginx offers TLS 1.3 only when asked; the harness's server does, so this one does too.
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    keepalive_timeout 0;
    default_type text/plain;
    location / { return 200 "ok"; }
  }
}
EOF
nginx -c "$dir/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  [[ -s "$dir/nginx.pid" ]] && break
  sleep 0.1
done
[[ -s "$dir/nginx.pid" ]] || { echo "callgrind-probe: nginx did not start" >&2; exit 1; }

export SSL_CERT_FILE=$dir/ca.crt SSL_CERT_DIR=$dir/tmp
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
# SIGTERM ends the probe through valgrind, which then writes the counts. LD_BIND_NOW: the
# probe would otherwise restart itself with it set, out of valgrind's sight.
(cd "$dir/work" && LD_BIND_NOW=1 timeout -s TERM "$seconds" valgrind --tool=callgrind --quiet \
  --callgrind-out-file="$dir/callgrind.out" --toggle-collect='probe::RequestClient*' \
  "$bin" -host "$addr" -itv 1s >/dev/null 2>"$dir/valgrind.err") || true

[[ -s "$dir/callgrind.out" ]] || { echo "callgrind-probe: no profile" >&2; cat "$dir/valgrind.err" >&2; exit 1; }
total=$(awk '/^totals:/ {print $2}' "$dir/callgrind.out")
successes=$(grep -c 'success, got ok' "$dir/work/dravlik.log" || true)
outcomes=$(grep -cE 'success, got|failed \(09902\)|got http code' "$dir/work/dravlik.log" || true)
if ((outcomes == 0)); then
  echo "callgrind-probe: no request ended" >&2
  tail -5 "$dir/work/dravlik.log" >&2 || true
  exit 1
fi
echo "outcomes: $outcomes (successes: $successes), instructions in requests: $total"
echo "callgrind: requests=$outcomes instructions_per_request=$((total / outcomes))"
