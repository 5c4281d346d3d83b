#!/usr/bin/env bash
# Shows, without sending anything, that it runs inside a test stage's private network namespace
# (scripts/test/in-netns.sh -s STAGE): the only network interface it can see is `lo`, the resolver
# configuration is the stage's own (loopback servers only), and its network namespace is the
# one the stage made. With --wine, also that the Wine server of the stage's prefix ($WINEPREFIX)
# runs in that namespace (Wine's sockets are made by the server, in the namespace where it
# started).
#
#   scripts/test/netns-guard.sh [--wine] [--required]
#
# Exits 0 when all holds and 1 otherwise, saying what it saw. When there is no stage to judge it
# says why and exits 77, which ctest reports as skipped: outside the test command (a plain
# `ctest`), and in a stage that runs without a namespace (not root). --required is the test
# command's own check of each stage: there, as root, only a stage whose isolation holds passes
# (a missing stage fails); as another user, a stage without a namespace is what the test command
# makes, and the guard says so and exits 0.
set -uo pipefail

wine=false
required=false
for arg in "$@"; do
  case $arg in
    --wine) wine=true ;;
    --required) required=true ;;
    *) echo "usage: netns-guard.sh [--wine] [--required]" >&2; exit 2 ;;
  esac
done

if [[ -z "${DRAVLIK_STAGE_NETNS:-}" ]]; then
  if [[ $(id -u) -ne 0 && "${DRAVLIK_STAGE_NO_NETNS:-}" == 1 ]]; then
    echo "netns-guard: skipped: the stage runs without a private network namespace (not root)"
    $required && exit 0
    exit 77
  fi
  if ! $required; then
    echo "netns-guard: skipped: not inside a test stage (scripts/test/in-netns.sh -s STAGE), so there" \
      "is no isolation to show; the test command checks it in every stage"
    exit 77
  fi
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

if $wine; then
  # A Wine server works in a directory named after its prefix's device and inode
  # (.../server-<dev>-<inode>, in hexadecimal, under /tmp/.wine-<uid> or Debian's /tmp/wine-XXXXXX),
  # the one its clients connect through. Only the server of the stage's prefix makes the tests'
  # sockets: servers of other prefixes (other programs' or other clones') are not the stage's,
  # and a server that has ended while this looks (its directory or namespace no longer readable)
  # serves nobody.
  prefix=${WINEPREFIX:-${HOME:-}/.wine}
  if ! id=$(stat -L -c '%d %i' "$prefix" 2>/dev/null); then
    problems+=("the Wine prefix $prefix does not exist")
  else
    read -r dev inode <<<"$id"
    dir=$(printf 'server-%x-%x' "$dev" "$inode")
    ours=0
    for pid in $(pgrep -x 'wineserver(32|64)?'); do
      cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
      if [[ $cwd != */"$dir" ]]; then
        echo "netns-guard: wineserver $pid works in $cwd, not the prefix's $dir: not the stage's"
        continue
      fi
      ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
      echo "netns-guard: wineserver $pid of $prefix: $ns"
      if [[ $ns == "$mine" ]]; then
        ours=$((ours + 1))
      else
        problems+=("wineserver $pid of $prefix runs in $ns, not in the stage's namespace")
      fi
    done
    ((ours > 0)) || problems+=("no Wine server of $prefix ($dir) runs in the stage's namespace")
  fi
fi

if ((${#problems[@]})); then
  printf 'netns-guard: FAILED: %s\n' "${problems[@]}"
  exit 1
fi
echo "netns-guard: isolated"
