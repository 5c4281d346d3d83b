#!/usr/bin/env bash
# Runs one stage of the test command (a ctest run, the fuzz runs, the package checks, the
# Windows tests) inside a private network namespace of its own, so that no test can send a
# packet off this machine, a query through the machine's resolver included.
#
#   scripts/stage-netns.sh STAGE -- COMMAND [ARG]...
#
# Inside: only `lo`, up; a private mount namespace with /etc/resolv.conf replaced by one that
# names 127.0.0.2, an address on `lo` where nothing answers, so a lookup through the system
# resolver fails at once instead of leaving the machine; DRAVLIK_STAGE_NETNS set to the
# namespace's identity (scripts/netns-guard.sh checks it). Tests that need more (their own
# addresses, a DNS server on port 53) still make namespaces of their own inside this one
# (scripts/in-netns.sh).
#
# As root, failing to make the namespace fails the stage with one line saying why. As another
# user the command runs as it is, with DRAVLIK_STAGE_NO_NETNS=1 (the guard then skips, the
# namespace tests skip, and the test command's summary names them).
set -euo pipefail

if (($# < 3)) || [[ $2 != -- ]]; then
  echo "usage: stage-netns.sh STAGE -- COMMAND [ARG]..." >&2
  exit 2
fi
stage=$1
shift 2

if [[ "${DRAVLIK_STAGE_NETNS_INSIDE:-}" == 1 ]]; then
  # We are the first process in the new namespaces.
  unset DRAVLIK_STAGE_NETNS_INSIDE
  ip link set lo up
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

if [[ $(id -u) -ne 0 ]]; then
  echo "stage-netns: $stage: not root, so no private network namespace: the stage runs" \
    "without one and its namespace tests do not run" >&2
  export DRAVLIK_STAGE_NO_NETNS=1
  unset DRAVLIK_STAGE_NETNS
  exec "$@"
fi

if ! why=$(unshare -m -n --propagation private true 2>&1); then
  echo "stage-netns: $stage: FAILED: cannot make a private network namespace as root" \
    "(unshare -m -n: ${why:-no message}); no test runs outside one" >&2
  exit 1
fi
self=$(readlink -f "${BASH_SOURCE[0]}")
DRAVLIK_STAGE_NETNS_INSIDE=1 exec unshare -m -n --propagation private "$self" "$stage" -- "$@"
