#!/usr/bin/env bash
# Shows, without sending anything, that it runs inside a test stage's private network namespace
# (scripts/in-netns.sh -s STAGE): the only network interface it can see is `lo`, the resolver
# configuration is the stage's own (loopback servers only), and its network namespace is the
# one the stage made. With --wine, also that every Wine server runs in that namespace (Wine's
# sockets are made by the server, in the namespace where it started).
# Exits 0 when all holds, 1 otherwise (saying what it saw), 77 when the stage said it runs
# without a namespace (not root), which ctest reports as skipped.
set -uo pipefail

if [[ "${DRAVLIK_STAGE_NO_NETNS:-}" == 1 ]]; then
  echo "netns-guard: skipped: the stage runs without a private network namespace (not root)"
  exit 77
fi

problems=()
mine=$(readlink /proc/self/ns/net)
echo "netns-guard: network namespace $mine; the stage's: ${DRAVLIK_STAGE_NETNS:-none}"
if [[ -z "${DRAVLIK_STAGE_NETNS:-}" ]]; then
  problems+=("not inside a test stage's namespace (DRAVLIK_STAGE_NETNS is not set)")
elif [[ $mine != "$DRAVLIK_STAGE_NETNS" ]]; then
  problems+=("network namespace $mine is not the stage's $DRAVLIK_STAGE_NETNS")
fi
if [[ $mine == "$(readlink /proc/1/ns/net 2>/dev/null)" ]]; then
  problems+=("network namespace $mine is the one of process 1 (the machine's own)")
fi

# /proc/self/net/dev lists the interfaces of this process's namespace (unlike /sys/class/net,
# which shows those of whoever mounted /sys).
interfaces=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/self/net/dev | sort | tr '\n' ' ')
echo "netns-guard: interfaces: $interfaces"
[[ $interfaces == "lo " ]] || problems+=("interfaces other than lo: $interfaces")

servers=$(awk '$1 == "nameserver" { print $2 }' /etc/resolv.conf | tr '\n' ' ')
echo "netns-guard: /etc/resolv.conf: $(head -n1 /etc/resolv.conf); nameservers: ${servers:-none}"
grep -q '^# dravlik test stage ' /etc/resolv.conf ||
  problems+=("/etc/resolv.conf is not the stage's private one")
for s in $servers; do
  [[ $s == 127.* || $s == ::1 ]] || problems+=("/etc/resolv.conf names $s, not a loopback address")
done

if [[ "${1:-}" == --wine ]]; then
  pids=$(pgrep -x 'wineserver(64)?' || true)
  [[ -n $pids ]] || problems+=("no Wine server is running")
  for pid in $pids; do
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null || echo unknown)
    echo "netns-guard: wineserver $pid: $ns"
    [[ $ns == "$mine" ]] || problems+=("wineserver $pid runs in $ns, not in the stage's namespace")
  done
fi

if ((${#problems[@]})); then
  printf 'netns-guard: FAILED: %s\n' "${problems[@]}"
  exit 1
fi
echo "netns-guard: isolated"
