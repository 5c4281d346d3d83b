#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own, so that tests can bind
# well-known ports (53) and public-looking addresses (8.8.8.8) on `lo` without a single packet
# leaving the machine.
#
#   scripts/in-netns.sh [-a ADDRESS]... [-r RESOLV_CONF] [--] COMMAND [ARG]...
#
#   -a ADDRESS      add ADDRESS (IPv4 or IPv6, no prefix length) to `lo` in the namespace
#   -r RESOLV_CONF  also make a private mount namespace and bind RESOLV_CONF over
#                   /etc/resolv.conf there, so the command's resolver asks the servers it names
#
# Inside, `lo` is up, nothing else exists, and DRAVLIK_NETNS=1 is exported. As root, failing to
# make the namespace is an error (exit 1, one line saying why): a test run must not pass by
# skipping what it could not set up. As another user the command runs as it is, without
# DRAVLIK_NETNS, and the tests that need the namespace skip themselves, saying why.
set -euo pipefail

addresses=()
resolv_conf=""
while (($# > 0)); do
  case "$1" in
    -a) addresses+=("$2"); shift 2 ;;
    -r) resolv_conf="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: in-netns.sh [-a ADDRESS]... [-r RESOLV_CONF] [--] COMMAND [ARG]..." >&2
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
  export DRAVLIK_NETNS=1
  exec "$@"
fi

unshare_flags=(-n)
[[ -n "$resolv_conf" ]] && unshare_flags=(-m -n --propagation private)

self=$(readlink -f "${BASH_SOURCE[0]}")
args=()
for a in "${addresses[@]}"; do args+=(-a "$a"); done
[[ -n "$resolv_conf" ]] && args+=(-r "$(readlink -f "$resolv_conf")")

if [[ $(id -u) -ne 0 ]]; then
  echo "in-netns: not root, so no private network namespace; running without it," \
    "namespace tests will skip" >&2
  unset DRAVLIK_NETNS
  exec "$@"
fi
if ! why=$(unshare "${unshare_flags[@]}" true 2>&1); then
  echo "in-netns: FAILED: cannot make a private network namespace as root" \
    "(unshare ${unshare_flags[*]}: ${why:-no message})" >&2
  exit 1
fi
DRAVLIK_NETNS_INSIDE=1 exec unshare "${unshare_flags[@]}" "$self" "${args[@]}" -- "$@"
