#!/usr/bin/env bash
# The Debian package under a real systemd, as the test command's stage after the package checks
# (root only; about a minute and a half with the root file system cached):
#   1. builds the package (scripts/package/package.sh --deb --from BUILD_DIR) and makes, or
#      reuses, a Debian root file system with systemd and the package's run-time dependencies
#      (debootstrap from the machine's own Debian source, cached in /var/cache/dravlik-nspawn
#      under a key of its package list). This is the only step that reaches the package registry,
#      so it runs outside the stage's network namespace;
#   2. inside a private network namespace (scripts/test/in-netns.sh -s systemd, where 119.29.29.29
#      and 8.8.8.8, the probe's default HTTP DNS and DNS addresses, are on `lo`), runs the local
#      peers (dravlik-unit-peer: the API of gateway.test over TLS with a test CA, HTTP DNS, DNS)
#      and boots a throwaway overlay of the cached system with systemd-nspawn, joined to that
#      namespace; every command inside goes through nsenter into the container's systemd;
#   3. installs the package there with dpkg -i and checks the running service: the probe as the
#      dynamic user with the unit's restrictions in force, whole owner-only records, the options
#      of /etc/default/dravlik (a -data with blanks and quotes) as the API received them,
#      systemd-analyze security on the live unit, a restart after kill -9, no restart after an
#      empty DRAVLIK_HOST, the metrics service and timer, an upgrade, remove and purge.
# Each check prints "test-systemd: ok: ..." or "test-systemd: FAILED: ...". The container is
# stopped and its overlay removed on every exit; the cache is never written once made.
#
#   scripts/test/test-systemd.sh [--from BUILD_DIR]     (default build/dev)
#
# DRAVLIK_SYSTEMD_HOLD=SECONDS keeps the container that long after the checks, for a look inside
# (the command to enter it is printed).
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")
top=$(cd "$(dirname "$self")/../.." && pwd)
cd "$top"
shopt -s inherit_errexit

cache_top=/var/cache/dravlik-nspawn
# The system the container boots, besides the package's own dependencies.
base_packages=(systemd systemd-sysv dbus libnss-systemd)

if [[ ${1:-} != --inside ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "test-systemd: needs root (debootstrap, systemd-nspawn); skipped" >&2
    exit 0
  fi
  from=build/dev
  if [[ ${1:-} == --from ]]; then from=$2; fi
  t0=$SECONDS
  bash scripts/setup/setup.sh --systemd
  deb=$(bash scripts/package/package.sh --deb --from "$from" | tail -1)
  peer=$from/tests/peers/dravlik-unit-peer
  if [[ ! -x $peer ]]; then
    echo "test-systemd: FAILED: $peer is missing (ninja -C $from dravlik-unit-peer)" >&2
    exit 1
  fi
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  arch=$(dpkg --print-architecture)
  # The package's dependencies by name (the first of alternatives), sorted with the base ones:
  # the cache key, so a new dependency makes a new root file system.
  mapfile -t packages < <({
    printf '%s\n' "${base_packages[@]}"
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g'
  } | grep . | sort -u)
  key=$(printf '%s\n' "$codename" "$arch" "${packages[@]}" | sha256sum | cut -c1-16)
  cache=$cache_top/$key
  mkdir -p "$cache_top"
  (
    # One maker at a time; a second run waits for it and then uses its result.
    flock -w 600 9 || { echo "test-systemd: FAILED: $cache_top/.lock is held" >&2; exit 1; }
    if [[ -f $cache/ready ]]; then exit 0; fi
    # The machine's own Debian source, as scripts/setup/windows-deps.sh derives it from the apt
    # sources: no host is named here.
    entries=$(bash scripts/setup/windows-deps.sh --print-src-entries)
    mirror=$(awk '/^URIs:/ { print $2; exit }' <<<"$entries")
    keyring=$(awk '/^Signed-By:/ { print $2; exit }' <<<"$entries")
    if [[ -z $mirror ]]; then
      echo "test-systemd: FAILED: no Debian $codename entry in the apt sources to debootstrap from" >&2
      exit 1
    fi
    rm -rf "$cache"
    mkdir -p "$cache"
    echo "== systemd: debootstrap $codename ($(IFS=,; echo "${packages[*]}"))" >&2
    if ! timeout 600 debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
      ${keyring:+--keyring="$keyring"} "$codename" "$cache/root" "$mirror" >"$cache/debootstrap.log" 2>&1; then
      echo "test-systemd: FAILED: debootstrap; the end of $cache/debootstrap.log:" >&2
      tail -n 20 "$cache/debootstrap.log" >&2
      exit 1
    fi
    # Nothing downloaded is needed again; the package lists are not needed at all.
    rm -rf "$cache/root/var/cache/apt/archives/"*.deb "$cache/root/var/lib/apt/lists/"*
    touch "$cache/ready"
  ) 9>"$cache_top/.lock"
  echo "== systemd: root file system $cache ready $((SECONDS - t0)) s into the stage" >&2
  rc=0
  bash scripts/test/in-netns.sh -s systemd -a 119.29.29.29 -a 8.8.8.8 -- \
    bash "$self" --inside "$cache/root" "$(readlink -f "$deb")" "$(readlink -f "$peer")" || rc=$?
  echo "== systemd: $((SECONDS - t0)) s" >&2
  exit $rc
fi

# --- inside the stage's network namespace (and its own mount namespace) ------------------------
lower=$2
deb=$3
peer_bin=$4
t0=$SECONDS
bash "$top/scripts/test/netns-guard.sh" --required >&2 || exit 1
failures=0
fail() {
  echo "test-systemd: FAILED: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "test-systemd: ok: $*" >&2; }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds or SECONDS pass.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

work=$(mktemp -d /tmp/dravlik-systemd.XXXXXX)
nspawn=""
peer=""
cleanup() {
  local rc=$?
  set +e
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGTERM (timeout passes it on): nspawn asks the container's systemd to power off.
    kill -TERM "$nspawn"
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -0 "$nspawn" 2>/dev/null && { echo "test-systemd: the container did not stop in 20 s: killed" >&2; kill -KILL "$nspawn"; }
    wait "$nspawn" 2>/dev/null
  fi
  [[ -n $peer ]] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  if ((rc != 0 || failures > 0)) && [[ -s $work/console.log ]]; then
    echo "test-systemd: the container's console, last lines:" >&2
    tail -n 15 "$work/console.log" >&2
  fi
  umount -R "$work/t" 2>/dev/null
  # Where no systemd runs the machine, /run is no tmpfs and nspawn leaves this behind.
  rm -rf "/run/systemd/nspawn/propagate/dravlik-test-$$"
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
# A command that stops the script says so before the clean-up.
trap 'echo "test-systemd: FAILED: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# The peers: they stay up longer than any run of the stage.
mkdir -p "$work/peer"
"$peer_bin" "$work/peer" 600 >"$work/peer.out" 2>&1 &
peer=$!
if ! wait_for 10 grep -qs ready "$work/peer.out"; then
  echo "test-systemd: FAILED: the peer did not start: $(cat "$work/peer.out")" >&2
  exit 1
fi

# A throwaway root: an overlay over the cache, its changes in a tmpfs.
mkdir -p "$work/t"
mount -t tmpfs tmpfs "$work/t"
mkdir -p "$work/t/upper" "$work/t/ovl" "$work/t/root"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/t/upper,workdir=$work/t/ovl" "$work/t/root"
root=$work/t/root
deb_name=$(basename "$deb")
cp "$deb" "$root/root/$deb_name"
# Readable by the unit: ProtectSystem=strict leaves /etc readable; /tmp and /home are not.
mkdir -p "$root/etc/ssl"
cp "$work/peer/ca.pem" "$root/etc/ssl/dravlik-test-ca.pem"
chmod 644 "$root/etc/ssl/dravlik-test-ca.pem"
# Something in /home that ProtectHome= must hide from the probe.
mkdir -p "$root/home/someone"
echo private >"$root/home/someone/notes"

timeout 170 systemd-nspawn --quiet -D "$root" --register=no --keep-unit \
  --network-namespace-path=/proc/$$/ns/net --machine="dravlik-test-$$" -b \
  </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
# The container's systemd: the child of systemd-nspawn (itself a child of timeout), process 1
# of its own PID namespace.
find_leader() {
  local n p
  for n in $(pgrep -P "$nspawn" -x systemd-nspawn); do
    for p in $(pgrep -P "$n" -x systemd); do
      [[ $(awk '/^NSpid:/ { print $NF }' "/proc/$p/status" 2>/dev/null) == 1 ]] || continue
      leader=$p
      return 0
    done
  done
  return 1
}
leader=""
if ! wait_for 30 find_leader; then
  echo "test-systemd: FAILED: the container did not start (systemd-nspawn's output follows)" >&2
  exit 1
fi
ctr() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
if [[ $state != running && $state != degraded ]]; then
  echo "test-systemd: FAILED: the container did not boot to multi-user.target (state: ${state:-none})" >&2
  exit 1
fi
pass "the container booted ($state, $((SECONDS - t0)) s); failed units: $(ctr systemctl --failed --no-legend --plain | awk '{ print $1 }' | paste -sd' ')"

# --- install and start -----------------------------------------------------------------------
# As the README installs it: apt with the package's file (everything it depends on is in the
# container already, so apt fetches nothing).
if ! ctr sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$deb_name" >"$work/dpkg.out" 2>&1; then
  echo "test-systemd: FAILED: apt install ./$deb_name:" >&2
  cat "$work/dpkg.out" >&2
  exit 1
fi
pass "apt install ./$deb_name installed $(ctr dpkg-query -W -f='${Package} ${Version}' dravlik)"
check "nothing was enabled or started by the installation" \
  test "$(ctr systemctl is-enabled dravlik.service)/$(ctr systemctl is-active dravlik.service)" = disabled/inactive
# Each option its own variable, as EnvironmentFile= reads them: the single quotes go, the
# double quotes and blanks inside stay.
data='{"ping": 1, "say": "two words"}'
cat >"$root/etc/default/dravlik" <<EOF
DRAVLIK_HOST=gateway.test:8443
DRAVLIK_URI=/health
DRAVLIK_ITV=500ms
DRAVLIK_METHOD=POST
DRAVLIK_DATA='$data'
DRAVLIK_DETAIL=1
SSL_CERT_FILE=/etc/ssl/dravlik-test-ca.pem
EOF
t_start=$SECONDS
ctr systemctl enable --now dravlik.service dravlik-metrics.timer >/dev/null 2>&1 ||
  fail "systemctl enable --now dravlik.service dravlik-metrics.timer"
prop() { ctr systemctl show -P "$2" "$1"; }
main_pid() {
  pid=$(prop dravlik.service MainPID)
  [[ -n $pid && $pid != 0 && $(ctr cat "/proc/$pid/comm" 2>/dev/null) == dravlik ]]
}
log=$root/var/lib/private/dravlik/dravlik.log
# Outcome records (with took=) of both tasks, at least N each, in the log from line FROM on.
outcomes() {
  local from=$1 n=$2
  [[ -f $log ]] && tail -n "+$from" "$log" | awk -v n="$n" '
    /  \|  .*took=/ { if (match($0, /id=[AB]/)) c[substr($0, RSTART + 3, 1)]++ }
    END { exit !(c["A"] >= n && c["B"] >= n) }'
}
if ! wait_for 20 main_pid || ! wait_for 20 outcomes 1 3; then
  fail "the probe did not run as dravlik.service, or wrote no outcomes of both tasks in 20 s"
  ctr systemctl status --no-pager dravlik.service >&2 || true
  ctr journalctl -u dravlik.service --no-pager -n 20 >&2 || true
  exit 1
fi
pass "dravlik.service runs the probe (pid $pid), both tasks wrote outcomes ($((SECONDS - t_start)) s)"

# --- the probe's user and restrictions -----------------------------------------------------------
status=$(ctr cat "/proc/$pid/status")
field() { awk -v k="$1:" '$1 == k { print $2 }' <<<"$status"; }
uid=$(field Uid)
check "it runs as the dynamic user dravlik (uid $uid)" \
  test "$(ctr stat -c %U "/proc/$pid")" = dravlik -a "$uid" -ge 61184 -a "$uid" -le 65519
check "NoNewPrivs: $(field NoNewPrivs)" test "$(field NoNewPrivs)" = 1
check "Seccomp: $(field Seccomp) (a filter)" test "$(field Seccomp)" = 2
for c in CapInh CapPrm CapEff CapBnd CapAmb; do
  check "$c: $(field $c)" test "$(field $c)" = 0000000000000000
done
in_probe() { ctr nsenter -t "$pid" -m "$@"; }
ro=$(in_probe touch /etc/dravlik-write-test 2>&1 || true)
check "/etc is read-only in its mount view ($ro)" grep -q 'Read-only file system' <<<"$ro"
check "/home is hidden from it" test -z "$(in_probe ls -A /home 2>/dev/null)"
environ=$(ctr cat "/proc/$pid/environ" | tr '\0' '\n')
check "DRAVLIK_DETAIL=1 of /etc/default/dravlik reaches the probe's environment" grep -qx DRAVLIK_DETAIL=1 <<<"$environ"
check "its command line holds each option as one argument" \
  test "$(ctr cat "/proc/$pid/cmdline" | tr '\0' '\n' | paste -sd'|')" = \
  "/usr/bin/dravlik|-host|gateway.test:8443|-uri|/health|-itv|500ms|-method|POST|-data|$data"
# The filter itself: a call the unit refuses (setpriority, in @resources) fails with EPERM,
# in a copy of the unit that runs a command instead of the probe.
ctr sh -c 'sed -e "s|^ExecStart=.*|ExecStart=/usr/bin/nice -n 5 /usr/bin/true|" -e "s/^Restart=.*/Restart=no/" \
  -e "/^EnvironmentFile=/d" /usr/lib/systemd/system/dravlik.service >/run/systemd/system/dravlik-calls.service &&
  systemctl daemon-reload && systemctl start --wait dravlik-calls.service' >/dev/null 2>&1 || true
calls=$(ctr journalctl -u dravlik-calls.service -o cat --no-pager)
refused_then_ran() {
  grep -q 'cannot set niceness: Operation not permitted' <<<"$calls" &&
    [[ $(prop dravlik-calls.service Result) == success ]]
}
check "the unit's filter refuses setpriority with EPERM (nice says so, then runs its command)" refused_then_ran
ctr sh -c 'rm -f /run/systemd/system/dravlik-calls.service && systemctl daemon-reload' || true

# --- the log ---------------------------------------------------------------------------------------
# Whole records: each line a time stamp, a level and a message, ended by CR LF (the last one
# may be being written), and no line holding a second record.
whole_records() {
  local stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  \[[a-z]+\]  '
  ! grep -qvE "^$stamp" "$log" && ! grep -qE ".$stamp" "$log" && ! head -n -1 "$log" | grep -qv $'\r$'
}
check "the log's records are whole ($(wc -l <"$log") lines)" whole_records
check "the log is owner-only: $(ctr stat -c '%a %U' /var/lib/dravlik/dravlik.log)" \
  test "$(ctr stat -c '%a %U' /var/lib/dravlik/dravlik.log)" = "600 dravlik"
check "successes in the log" grep -q 'success, got pong' "$log"
check "gateway.test was resolved by HTTP DNS" grep -q 'resolve gateway.test success by http-dns: \[127.0.0.1\]' "$log"
check "no error records" bash -c "! grep -q '  \[error\]  ' '$log'"
check "the API received POST /health with the -data as written" \
  grep -qxF "POST	/health	$data" "$work/peer/requests.log"
if grep -qa 'DRAVLIK_DETAIL' "$root/usr/bin/dravlik"; then
  check "the outcome records carry the detail (addr=)" grep -qE 'took=.*addr=|addr=.*took=' "$log"
else
  echo "test-systemd: note: this probe has no detail fields yet (no DRAVLIK_DETAIL in it): addr= not looked for" >&2
fi
set +e
ctr systemd-analyze security --no-pager --threshold=20 dravlik.service >"$work/security.out" 2>&1
rc=$?
set -e
overall=$(grep -o 'Overall exposure level for [^:]*: [0-9.]*' "$work/security.out" || true)
if [[ $rc -eq 0 && -n $overall ]]; then
  pass "systemd-analyze security on the live unit: $overall (at most 2.0)"
else
  fail "systemd-analyze security on the live unit: ${overall:-no rating} (status $rc)"
  grep -E '✗|Overall|rror' "$work/security.out" >&2 || cat "$work/security.out" >&2
fi

# --- kill -9: systemd starts it again after RestartSec ---------------------------------------------
restart_sec=$(prop dravlik.service RestartUSec)
restarts=$(prop dravlik.service NRestarts)
old=$pid
lines=$(wc -l <"$log")
killed=$SECONDS
ctr sh -c "kill -9 $old"
new_pid() { main_pid && [[ $pid != "$old" ]]; }
if wait_for 20 new_pid; then
  took=$((SECONDS - killed))
  check "after kill -9 systemd started a new probe (pid $pid) after ${took} s (RestartSec=$restart_sec)" \
    test "$took" -ge "${restart_sec%s}" -a "$(prop dravlik.service NRestarts)" = $((restarts + 1))
  if wait_for 20 outcomes $((lines + 1)) 2; then
    pass "the new run wrote outcomes of both tasks"
  else
    fail "the new run wrote no outcomes of both tasks in 20 s"
  fi
  check "the log went on in the same file, all records whole" whole_records
  check "one start record per run (2)" test "$(grep -c '  start connection checking' "$log")" = 2
else
  fail "no new probe 20 s after kill -9 ($(prop dravlik.service ActiveState)/$(prop dravlik.service SubState), Restart=$(prop dravlik.service Restart))"
fi

# --- the metrics -------------------------------------------------------------------------------------
if timeout 60 nsenter -t "$leader" -a systemctl start dravlik-metrics.service; then
  prom=$root/run/dravlik-metrics/dravlik.prom
  ctr cat /run/dravlik-metrics/dravlik.prom >"$work/dravlik.prom" 2>/dev/null || true
  check "the metrics file counts the successes" grep -qE '^dravlik_probes\{task="[^"]+",outcome="success"\} [1-9]' "$work/dravlik.prom"
  check "nobody can read it" ctr setpriv --reuid=nobody --regid=nogroup --clear-groups cat /run/dravlik-metrics/dravlik.prom >/dev/null
  check "promtool check metrics accepts it" bash -c "promtool check metrics <'$work/dravlik.prom' >/dev/null"
  : "$prom"
else
  fail "systemctl start dravlik-metrics.service: $(ctr journalctl -u dravlik-metrics.service -o cat --no-pager -n 5 | paste -sd' ')"
fi

# --- an empty DRAVLIK_HOST: exit 2, no restart -----------------------------------------------------
cp "$root/etc/default/dravlik" "$work/default.kept"
sed -i 's/^DRAVLIK_HOST=.*/DRAVLIK_HOST=/' "$root/etc/default/dravlik"
# NRestarts counts the automatic restarts since this (manual) one.
ctr systemctl restart dravlik.service 2>/dev/null || true
failed() { [[ $(prop dravlik.service ActiveState) == failed ]]; }
if wait_for 10 failed; then
  # Past RestartSec: still failed, never started again.
  sleep "$(( ${restart_sec%s} + 1 ))"
  check "an empty DRAVLIK_HOST: status $(prop dravlik.service ExecMainStatus), $(prop dravlik.service ActiveState), not restarted" \
    test "$(prop dravlik.service ExecMainStatus)/$(prop dravlik.service ActiveState)/$(prop dravlik.service NRestarts)" = 2/failed/0
else
  fail "an empty DRAVLIK_HOST: the unit is $(prop dravlik.service ActiveState)/$(prop dravlik.service SubState), not failed"
fi
check "the start script's message is in the journal" \
  grep -q 'DRAVLIK_HOST is empty: set DRAVLIK_HOST=' <<<"$(ctr journalctl -u dravlik.service -o cat --no-pager)"

# --- DRAVLIK_ARGS as older files set it ------------------------------------------------------------
# And a host that HTTP DNS does not know: the probe asks standard DNS (UDP) under the filter.
cat >"$root/etc/default/dravlik" <<'EOF'
DRAVLIK_HOST=std-dns.test:8443
DRAVLIK_ARGS=-uri /old-style -itv 500ms -method PUT -data plain
SSL_CERT_FILE=/etc/ssl/dravlik-test-ca.pem
EOF
lines=$(wc -l <"$log")
ctr systemctl reset-failed dravlik.service
ctr systemctl start dravlik.service || true
if wait_for 20 outcomes $((lines + 1)) 1; then
  check "DRAVLIK_ARGS still works (PUT /old-style with its -data)" grep -qxF "PUT	/old-style	plain" "$work/peer/requests.log"
  check "std-dns.test was resolved by standard DNS" grep -q 'resolve std-dns.test success by std-dns: \[127.0.0.1\]' "$log"
else
  fail "with DRAVLIK_ARGS the probe wrote no outcomes in 20 s"
fi

# --- the metrics timer -----------------------------------------------------------------------------
# OnBootSec=1min: it has fired by then (the stage waits at most that long for it).
fired() { [[ -n $(prop dravlik-metrics.timer LastTriggerUSec) && $(prop dravlik-metrics.timer LastTriggerUSecMonotonic) != 0 ]]; }
if wait_for 75 fired; then
  pass "dravlik-metrics.timer fired ($(prop dravlik-metrics.timer LastTriggerUSec)); the service's result: $(prop dravlik-metrics.service Result)"
  check "the service the timer started succeeded" test "$(prop dravlik-metrics.service Result)" = success
else
  fail "dravlik-metrics.timer did not fire within 75 s of the check"
fi

# --- the report, as the README runs it on the service's log ------------------------------------
set +e
ctr sh -c 'cd /root && dravlik-report /var/lib/dravlik' >"$work/report.out" 2>"$work/report.err"
rc=$?
set -e
# 1 when the line being written was left out, which a live log may have.
check "dravlik-report /var/lib/dravlik reads the service's log (status $rc: $(head -n1 "$work/report.out"))" \
  bash -c "[[ $rc -le 1 ]] && grep -q '^availability: ' '$work/report.out'"
set +e
ctr sh -c 'cd /root && dravlik-report --html report.html /var/lib/dravlik' >/dev/null 2>&1
rc=$?
set -e
check "dravlik-report --html report.html /var/lib/dravlik writes the page (status $rc)" \
  bash -c "[[ $rc -le 1 ]] && grep -q '</html>' '$root/root/report.html'"

# --- upgrade: the same package and a higher version --------------------------------------------------
first=$(head -n1 "$log")
pid_before=$(prop dravlik.service MainPID)
ctr env DEBIAN_FRONTEND=noninteractive dpkg -i "/root/$deb_name" >/dev/null 2>&1 || fail "dpkg -i of the same package again"
version=$(ctr dpkg-query -W -f='${Version}' dravlik)
mkdir "$work/pkg"
dpkg-deb -R "$deb" "$work/pkg"
sed -i "s/^Version: .*/Version: $version+1/" "$work/pkg/DEBIAN/control"
dpkg-deb -b "$work/pkg" "$root/root/dravlik-next.deb" >/dev/null
ctr env DEBIAN_FRONTEND=noninteractive dpkg -i /root/dravlik-next.deb >"$work/dpkg.out" 2>&1 ||
  { fail "dpkg -i of version $version+1:"; cat "$work/dpkg.out" >&2; }
check "version $version+1 is installed" test "$(ctr dpkg-query -W -f='${Version}' dravlik)" = "$version+1"
check "the running probe was left alone (pid $pid_before, its program replaced on disk)" \
  test "$(prop dravlik.service MainPID)" = "$pid_before" -a "$(ctr readlink "/proc/$pid_before/exe")" = "/usr/bin/dravlik (deleted)"
check "the service is still enabled, /etc/default/dravlik kept" \
  test "$(ctr systemctl is-enabled dravlik.service)" = enabled -a -n "$(grep '^DRAVLIK_ARGS=-uri /old-style' "$root/etc/default/dravlik")"
lines=$(wc -l <"$log")
ctr systemctl restart dravlik.service
if wait_for 20 outcomes $((lines + 1)) 1; then
  check "after systemctl restart the new program runs and the log goes on (its first record kept)" \
    test "$(ctr readlink "/proc/$(prop dravlik.service MainPID)/exe")" = /usr/bin/dravlik -a "$(head -n1 "$log")" = "$first"
else
  fail "after the upgrade and a restart the probe wrote no outcomes in 20 s"
fi

# --- remove and purge ----------------------------------------------------------------------------
ctr systemctl disable --now dravlik.service dravlik-metrics.timer >/dev/null 2>&1 || fail "systemctl disable --now"
cp "$log" "$work/log.before"
ctr env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq dravlik >/dev/null 2>&1 || fail "apt-get remove dravlik"
check "apt-get remove: the programs and units are gone" test ! -e "$root/usr/bin/dravlik" -a ! -e "$root/usr/lib/systemd/system/dravlik.service"
check "apt-get remove keeps /etc/default/dravlik" test -f "$root/etc/default/dravlik"
check "apt-get remove keeps /var/lib/private/dravlik and the log as it was" cmp -s "$log" "$work/log.before"
ctr env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq dravlik >/dev/null 2>&1 || fail "apt-get purge dravlik"
check "apt-get purge removes /etc/default/dravlik" test ! -e "$root/etc/default/dravlik"
check "apt-get purge keeps /var/lib/private/dravlik and the log as it was" cmp -s "$log" "$work/log.before"

echo "== systemd: the checks in the container took $((SECONDS - t0)) s" >&2
if [[ -n ${DRAVLIK_SYSTEMD_HOLD:-} ]]; then
  echo "test-systemd: holding the container for $DRAVLIK_SYSTEMD_HOLD s: nsenter -t $leader -a" >&2
  sleep "$DRAVLIK_SYSTEMD_HOLD"
fi
if ((failures > 0)); then
  echo "test-systemd: $failures check(s) failed" >&2
  exit 1
fi
