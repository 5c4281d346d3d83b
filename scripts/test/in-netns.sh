#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own, so that tests can bind
# well-known ports (53) and public-looking addresses (8.8.8.8) on `lo` without a single packet
# leaving the machine.
#
#   scripts/test/in-netns.sh [-a ADDRESS]... [-r RESOLV_CONF] [--] COMMAND [ARG]...
#   scripts/test/in-netns.sh -s STAGE [--] COMMAND [ARG]...
#
#   -a ADDRESS      add ADDRESS (IPv4 or IPv6, no prefix length) to `lo` in the namespace
#   -r RESOLV_CONF  also make a private mount namespace and bind RESOLV_CONF over
#                   /etc/resolv.conf there, so the command's resolver asks the servers it names
#   -s STAGE        one stage of the test command (a ctest run, the fuzz runs, the package checks,
#                   the Windows tests): /etc/resolv.conf names 127.0.0.2, an address on `lo` where
#                   nothing answers, so a lookup through the system resolver fails at once; and
#                   DRAVLIK_STAGE_NETNS is set to the namespace's identity instead of DRAVLIK_NETNS
#                   (scripts/test/netns-guard.sh checks it). Tests that need more (their own
#                   addresses, a DNS server on port 53) make namespaces of their own inside it.
#
# Inside, `lo` is up, nothing else exists, and DRAVLIK_NETNS=1 is exported. As root, failing to
# make the namespace is an error (exit 1, one line saying why): a test run must not pass by
# skipping what it could not set up. As another user the command runs as it is, without
# DRAVLIK_NETNS (a stage: with DRAVLIK_STAGE_NO_NETNS=1), and the tests that need the namespace
# skip themselves, saying why.
set -euo pipefail

addresses=()
resolv_conf=""
stage=""
while (($# > 0)); do
  case "$1" in
    -a) addresses+=("$2"); shift 2 ;;
    -r) resolv_conf="$2"; shift 2 ;;
    -s) stage="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: in-netns.sh [-a ADDRESS]... [-r RESOLV_CONF] [-s STAGE] [--] COMMAND [ARG]..." >&2
  exit 2
fi

if [[ "${DRAVLIK_NETNS_INSIDE:-}" == 1 ]]; then
  # Second stage: we are the first process in the new namespace(s).
  unset DRAVLIK_NETNS_INSIDE
  ip link set lo up
  for a in "${addresses[@]}"; do
    if [[ "$a" == *:* ]]; then
      ip -6 addr add "$a/128" dev lo nodad
    else
      ip addr add "$a/32" dev lo
    fi
  done
  if [[ -n "$resolv_conf" ]]; then
    mount --bind "$resolv_conf" /etc/resolv.conf
  fi
  if [[ -z "$stage" ]]; then
    export DRAVLIK_NETNS=1
    exec "$@"
  fi
  resolv=$(mktemp /tmp/dravlik-stage-resolv.XXXXXX)
  printf '%s\n' "# dravlik test stage $stage: a private network namespace; nothing answers here" \
    "nameserver 127.0.0.2" "options timeout:1 attempts:1" >"$resolv"
  chmod 644 "$resolv"
  mount --bind "$resolv" /etc/resolv.conf
  DRAVLIK_STAGE_NETNS=$(readlink /proc/self/ns/net)
  export DRAVLIK_STAGE_NETNS
  unset DRAVLIK_STAGE_NO_NETNS
  # The file stays while the stage runs: a test's own namespace binds another file over this
  # mount, which needs it to exist.
  status=0
  "$@" || status=$?
  umount /etc/resolv.conf 2>/dev/null || true
  rm -f "$resolv"
  exit $status
fi

unshare_flags=(-n)
[[ -n "$resolv_conf" || -n "$stage" ]] && unshare_flags=(-m -n --propagation private)

self=$(readlink -f "${BASH_SOURCE[0]}")
args=()
for a in "${addresses[@]}"; do args+=(-a "$a"); done
[[ -n "$resolv_conf" ]] && args+=(-r "$(readlink -f "$resolv_conf")")
[[ -n "$stage" ]] && args+=(-s "$stage")
who=in-netns
[[ -n "$stage" ]] && who="in-netns: $stage"

if [[ $(id -u) -ne 0 ]]; then
  if [[ -n "$stage" ]]; then
    echo "$who: not root, so no private network namespace: the stage runs without one and" \
      "its namespace tests do not run" >&2
    export DRAVLIK_STAGE_NO_NETNS=1
    unset DRAVLIK_STAGE_NETNS
  else
    echo "$who: not root, so no private network namespace; running without it," \
      "namespace tests will skip" >&2
  fi
  unset DRAVLIK_NETNS
  exec "$@"
fi
if ! why=$(unshare "${unshare_flags[@]}" true 2>&1); then
  echo "$who: FAILED: cannot make a private network namespace as root" \
    "(unshare ${unshare_flags[*]}: ${why:-no message})" >&2
  exit 1
fi
DRAVLIK_NETNS_INSIDE=1 exec unshare "${unshare_flags[@]}" "$self" "${args[@]}" -- "$@"
