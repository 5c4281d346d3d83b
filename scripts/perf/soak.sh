#!/usr/bin/env bash
# A long run of the real probe against a local API whose behaviour changes every 30 s (a 200-KB
# body that makes the file rotate, 503, a response that stalls past the deadline, a stalled body,
# gzip, a redirect chain, keep-alive), in a private network namespace (root). Samples the probe's
# resident memory, address space, open descriptors and threads, and the peer's threads and address
# space, every 10 s, then checks every log file it left (backups and .gz included) with
# `dravlik-soak check`.
#
#   scripts/perf/soak.sh [--release] MINUTES [OUTDIR]
#
# With --release the probe is the release build's (build/release: the optimised, link-time
# optimised program users run); the peer and the log check come from build/dev either way.
#
# OUTDIR (default build/soak) receives work/ (the probe's directory), samples.tsv, peer.txt and
# the summary. Fails when the log check fails, when the probe's descriptors, threads or VmSize or
# the peer's threads or VmSize grew between the first and the last quarter of the run (VmSize by a
# thread stack or more: a thread that ended unjoined keeps its stack mapped, which VmSize shows
# where a thread count cannot, while the allocator maps smaller blocks as it likes), or when
# resident memory grew faster than 512 KB/h over the second half (least-squares slope). Not part of
# the test command.
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")
top=$(cd "$(dirname "$self")/../.." && pwd)

if [[ "${1:-}" == --inside ]]; then
  minutes=$2
  out=$3
  bin=$4
  probe_bin=$5
  if [[ "${DRAVLIK_NETNS:-}" != 1 ]]; then
    echo "soak: no private network namespace; refusing to run the probe" >&2
    exit 1
  fi
  rm -rf "$out/work"
  mkdir -p "$out/work"
  seconds=$((minutes * 60))
  # The peer outlives the probe by a little so the last requests are answered.
  # One malloc arena for the peer: glibc gives a thread that meets contention an arena of its own
  # (64 MB of address space, kept for good) whenever the stalled phases first reach a new number
  # of open connections, which VmSize would show as growth. With one arena, VmSize grows by the
  # heap the peer uses and by the stacks of threads that were never joined.
  MALLOC_ARENA_MAX=1 "$bin/tests/soak/dravlik-soak" peer "$out" $((seconds + 15)) >"$out/peer.txt" &
  peer=$!
  for _ in $(seq 100); do
    grep -q ready "$out/peer.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$out/peer.txt" || { echo "soak: the peer did not start" >&2; exit 1; }
  export SSL_CERT_FILE=$out/ca.pem
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

  (cd "$out/work" && exec "$probe_bin" -host gateway.test:8443 -uri /health \
    -itv 1s >/dev/null 2>"$out/stderr.txt") &
  probe=$!
  # RssAnon and RssFile apart as well: a program's and its libraries' pages keep being mapped
  # as later phases reach new code, which is not growth of its own memory.
  printf 'seconds\trss_kb\tfds\tthreads\tanon_kb\tfile_kb\tvm_kb\tpeer_threads\tpeer_vm_kb\n' \
    >"$out/samples.tsv"
  start=$SECONDS
  while ((SECONDS - start < seconds)); do
    sleep 10
    if ! kill -0 "$probe" 2>/dev/null; then
      echo "soak: the probe died after $((SECONDS - start)) s" >&2
      exit 1
    fi
    status_now=$(cat "/proc/$probe/status")
    rss=$(awk '/^VmRSS:/ { print $2 }' <<<"$status_now")
    threads=$(awk '/^Threads:/ { print $2 }' <<<"$status_now")
    anon=$(awk '/^RssAnon:/ { print $2 }' <<<"$status_now")
    file=$(awk '/^RssFile:/ { print $2 }' <<<"$status_now")
    vm=$(awk '/^VmSize:/ { print $2 }' <<<"$status_now")
    fds=$(ls "/proc/$probe/fd" | wc -l)
    if ! peer_now=$(cat "/proc/$peer/status" 2>/dev/null); then
      echo "soak: the peer died after $((SECONDS - start)) s" >&2
      exit 1
    fi
    peer_threads=$(awk '/^Threads:/ { print $2 }' <<<"$peer_now")
    peer_vm=$(awk '/^VmSize:/ { print $2 }' <<<"$peer_now")
    printf '%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' $((SECONDS - start)) "$rss" "$fds" "$threads" \
      "$anon" "$file" "$vm" "$peer_threads" "$peer_vm" >>"$out/samples.tsv"
  done
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$probe/status")
  kill -TERM "$probe"
  wait "$probe" || true
  kill -TERM "$peer" 2>/dev/null || true
  wait "$peer" || true

  status=0
  {
    echo "run of $minutes min, peak RSS ${hwm} kB"
    "$bin/tests/soak/dravlik-soak" check "$out/work" || status=1
    # Growth: descriptors, threads and VmSize of the probe and threads and VmSize of the peer,
    # first quarter's maximum against the last quarter's; RSS slope over the second half in KB
    # per hour. VmSize counts as grown by one thread stack or more (what a thread that ended
    # unjoined leaves mapped): the allocator maps and unmaps smaller blocks as it likes.
    stack_kb=$(ulimit -s)
    [[ "$stack_kb" =~ ^[0-9]+$ ]] || stack_kb=8192
    awk -F'\t' -v stack="$stack_kb" 'BEGIN { n = 0 }
      NR > 1 { t[n] = $1; r[n] = $2; f[n] = $3; h[n] = $4; a[n] = $5; v[n] = $7; ph[n] = $8; pv[n] = $9; n++ }
      END {
        q = int(n / 4); if (q < 1) q = 1
        for (i = 0; i < q; i++) {
          if (f[i] > f0) f0 = f[i]; if (h[i] > h0) h0 = h[i]; if (v[i] > v0) v0 = v[i]
          if (ph[i] > ph0) ph0 = ph[i]; if (pv[i] > pv0) pv0 = pv[i]
        }
        for (i = n - q; i < n; i++) {
          if (f[i] > f1) f1 = f[i]; if (h[i] > h1) h1 = h[i]; if (v[i] > v1) v1 = v[i]
          if (ph[i] > ph1) ph1 = ph[i]; if (pv[i] > pv1) pv1 = pv[i]
        }
        m = 0; sx = 0; sy = 0; sxx = 0; sxy = 0
        for (i = int(n / 2); i < n; i++) { x = t[i] / 3600; y = r[i]; m++; sx += x; sy += y; sxx += x * x; sxy += x * y }
        slope = (m > 1 && m * sxx - sx * sx > 0) ? (m * sxy - sx * sy) / (m * sxx - sx * sx) : 0
        printf "samples %d, descriptors %d -> %d, threads %d -> %d, RSS %d -> %d kB, slope over the second half %.0f KB/h\n", n, f0, f1, h0, h1, r[0], r[n - 1], slope
        m = 0; sx = 0; sy = 0; sxx = 0; sxy = 0
        for (i = int(n / 2); i < n; i++) { x = t[i] / 3600; y = a[i]; m++; sx += x; sy += y; sxx += x * x; sxy += x * y }
        aslope = (m > 1 && m * sxx - sx * sx > 0) ? (m * sxy - sx * sy) / (m * sxx - sx * sx) : 0
        printf "anonymous RSS %d -> %d kB, slope over the second half %.0f KB/h (file-backed %d -> %d kB)\n", a[0], a[n - 1], aslope, r[0] - a[0], r[n - 1] - a[n - 1]
        printf "VmSize %d -> %d kB; peer threads %d -> %d, peer VmSize %d -> %d kB\n", v0, v1, ph0, ph1, pv0, pv1
        bad = 0
        if (f1 > f0) { print "soak: descriptors grew"; bad = 1 }
        if (h1 > h0) { print "soak: threads grew"; bad = 1 }
        if (v1 - v0 >= stack) { print "soak: the probe'"'"'s VmSize grew by a thread stack or more"; bad = 1 }
        if (ph1 > ph0) { print "soak: the peer'"'"'s threads grew"; bad = 1 }
        if (pv1 - pv0 >= stack) { print "soak: the peer'"'"'s VmSize grew by a thread stack or more"; bad = 1 }
        if (slope > 512) { print "soak: resident memory grew faster than 512 KB/h"; bad = 1 }
        exit bad
      }' "$out/samples.tsv" || status=1
    echo "stderr of the probe: $(wc -l <"$out/stderr.txt") lines"
  } >"$out/summary.txt"
  cat "$out/summary.txt"
  exit $status
fi

release=false
if [[ "${1:-}" == --release ]]; then
  release=true
  shift
fi
if (($# < 1)) || ! [[ "$1" =~ ^[0-9]+$ ]] || (($1 < 1)); then
  echo "usage: $0 [--release] MINUTES [OUTDIR]" >&2
  exit 2
fi
minutes=$1
out=$(realpath -m "${2:-$top/build/soak}")
mkdir -p "$out"

bash "$top/scripts/setup/setup.sh"
(cd "$top" && cmake --preset dev >/dev/null)
cmake --build "$top/build/dev" -j "$(nproc)" --target dravlik dravlik-soak
probe_bin=$top/build/dev/tools/probe/dravlik
if $release; then
  (cd "$top" && cmake --preset release >/dev/null)
  cmake --build "$top/build/release" -j "$(nproc)" --target dravlik
  probe_bin=$top/build/release/tools/probe/dravlik
fi
echo "soak: probe $probe_bin" >&2
exec "$top/scripts/test/in-netns.sh" -a 119.29.29.29 -- "$self" --inside "$minutes" "$out" \
  "$top/build/dev" "$probe_bin"
