#!/usr/bin/env bash
# Checks the Debian package, as the test command's last Linux stage (as root, about a minute
# once the package is built):
#   1. builds it (scripts/package/package.sh --deb);
#   2. formats the manual pages with groff, warnings counting as failures, and checks that they
#      name the package's version; verifies
#      dravlik.service and the metrics service and timer with `systemd-analyze verify
#      --root=` on the unpacked package (no running systemd needed), and rates both services
#      with `systemd-analyze security --offline=yes`: an exposure above 2.0 fails;
#   3. runs lintian: errors and warnings fail;
#   4. installs it with `dpkg -i` in a throwaway copy of this system: a private mount namespace
#      with an overlay over / (its changes in a tmpfs) and a chroot into it, with a policy-rc.d
#      that forbids starting services; then checks that the files land where the unit expects
#      them, that nothing was enabled or started, that the unit's start script refuses an empty
#      DRAVLIK_HOST, that the probe's user (and only it) can read an owner-only log, and that
#      the metrics unit's own command, run as that user with the unit's umask, leaves a metrics
#      file node_exporter's user can read.
# Writes nothing outside build/ and a temporary directory. With `--from BUILD_DIR` the package is
# made from that build tree's programs (scripts/package/package.sh --deb --from), as the test
# command does with the dev build's.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

if [[ $(id -u) -ne 0 ]]; then
  echo "test-package: needs root (the install test mounts an overlay); skipped" >&2
  exit 0
fi

t0=$SECONDS
from=()
if [[ ${1:-} == --from ]]; then from=(--from "$2"); fi
deb=$(bash scripts/package/package.sh --deb "${from[@]}" | tail -1)
echo "== package: built $deb in $((SECONDS - t0)) s" >&2
work=$(mktemp -d /tmp/dravlik-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "test-package: FAILED: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "test-package: ok: $*" >&2; }

# --- the package's contents ------------------------------------------------------------------
dpkg-deb -x "$deb" "$work/root"
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control-files"
if grep -qE 'postinst|prerm|postrm|preinst' "$work/control-files"; then
  fail "the package has maintainer scripts: $(tr '\n' ' ' <"$work/control-files")"
else
  pass "no maintainer scripts (nothing is enabled or started on installation)"
fi
# Every file the package must hold; it holds nothing else.
expected=(
  usr/bin/dravlik usr/bin/dravlik-report usr/libexec/dravlik/dravlik-start etc/default/dravlik
  usr/lib/systemd/system/dravlik.service
  usr/lib/systemd/system/dravlik-metrics.service usr/lib/systemd/system/dravlik-metrics.timer
  usr/share/man/man1/dravlik.1.gz usr/share/man/man1/dravlik-report.1.gz
  usr/share/doc/dravlik/README.md usr/share/doc/dravlik/copyright
  usr/share/doc/dravlik/changelog.gz
  usr/share/dravlik/prometheus/dravlik-alerts.yml
  usr/share/dravlik/prometheus/dravlik-fleet-rules.yml
  usr/share/dravlik/alertmanager/dravlik-alertmanager.yml
  usr/share/dravlik/grafana/dravlik-dashboard.json
)
(cd "$work/root" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
missing=$(printf '%s\n' "${expected[@]}" | sort | comm -23 - "$work/files")
unexpected=$(printf '%s\n' "${expected[@]}" | sort | comm -13 - "$work/files")
if [[ -n "$missing" ]]; then
  fail "files missing from the package: $(echo $missing)"
else
  pass "the programs, manual pages, documents, units and monitoring examples are all there"
fi
if [[ -n "$unexpected" ]]; then
  fail "files that are not the programs, their documents, the units' or the examples: $unexpected"
else
  pass "nothing else is in the package"
fi
# The installed examples are the tree's, byte for byte.
for f in prometheus/dravlik-alerts.yml prometheus/dravlik-fleet-rules.yml \
  alertmanager/dravlik-alertmanager.yml grafana/dravlik-dashboard.json; do
  if [[ -f $work/root/usr/share/dravlik/$f ]] && cmp -s "packaging/$f" "$work/root/usr/share/dravlik/$f"; then
    pass "/usr/share/dravlik/$f is packaging/$f"
  else
    fail "/usr/share/dravlik/$f differs from packaging/$f"
  fi
done

# The README installed is the tree's, the one written for users.
if cmp -s README.md "$work/root/usr/share/doc/dravlik/README.md"; then
  pass "/usr/share/doc/dravlik/README.md is the tree's README.md"
else
  fail "/usr/share/doc/dravlik/README.md differs from the tree's README.md"
fi

# --- the manual pages: groff's warnings are errors ----------------------------------------------
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  if warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) && [[ -z "$warnings" ]]; then
    pass "groff -man -ww: $(basename "$page")"
  else
    fail "groff -man -ww: $(basename "$page"): $warnings"
  fi
done

# --- the manual pages name the package's (upstream) version in their footer --------------------
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  th=$(zcat "$page" | sed -n 1p)
  if [[ $th == *"\"dravlik $upstream\""* ]]; then
    pass "$(basename "$page") names version $upstream"
  else
    fail "$(basename "$page"): its footer is not \"dravlik $upstream\": $th"
  fi
done

# --- the units, verified against the unpacked package ----------------------------------------
units=$work/root/usr/lib/systemd/system
# systemd's own units (sysinit.target, ...), which the verification resolves dependencies on.
cp -an /lib/systemd/system/. "$units/" 2>/dev/null || true
if timeout 120 systemd-analyze verify --man=no --root="$work/root" \
  /usr/lib/systemd/system/dravlik.service /usr/lib/systemd/system/dravlik-metrics.service \
  /usr/lib/systemd/system/dravlik-metrics.timer 2>"$work/verify.err"; then
  pass "systemd-analyze verify: dravlik.service, dravlik-metrics.service and .timer"
else
  fail "systemd-analyze verify: $(cat "$work/verify.err")"
fi
# systemd's rating of each service's sandbox, 0 (safest) to 10: above 2.0 fails (--threshold is
# in tenths). The services as packaged, not the tree's copies.
for unit in dravlik.service dravlik-metrics.service; do
  set +e
  timeout 120 systemd-analyze security --no-pager --offline=yes --threshold=20 \
    --root="$work/root" "$unit" >"$work/security.out" 2>&1
  rc=$?
  set -e
  overall=$(grep -o 'Overall exposure level for [^:]*: [0-9.]*' "$work/security.out" || true)
  if [[ $rc -eq 0 && -n $overall ]]; then
    pass "systemd-analyze security: $overall (at most 2.0)"
  else
    fail "systemd-analyze security: $unit: ${overall:-no rating} (status $rc, more than 2.0 fails):"
    grep -E '✗|Overall|rror' "$work/security.out" >&2 || cat "$work/security.out" >&2
  fi
done

# --- lintian -----------------------------------------------------------------------------------
# No override is needed today; a warning that is legitimate gets one, with its reason, in a
# lintian overrides file installed to /usr/share/lintian/overrides/dravlik.
if timeout 300 lintian --fail-on error,warning --info --no-tag-display-limit "$deb" \
  >"$work/lintian.out" 2>&1; then
  pass "lintian: no error or warning left ($(grep -c . "$work/lintian.out" || true) lines of notes)"
else
  fail "lintian:"
  cat "$work/lintian.out" >&2
fi

# --- install into a throwaway copy of this system --------------------------------------------
cp "$deb" "$work/dravlik.deb"
# A log as the probe writes it: the generator writes its records through the probe's own
# formatter (built in the tree the package is made from, build/dev by default).
fixture=${from[1]:-build/dev}/tests/fixtures/dravlik-report-fixture
if [[ ! -x $fixture ]]; then
  echo "test-package: $fixture is missing (ninja -C ${from[1]:-build/dev} dravlik-report-fixture)" >&2
  exit 1
fi
mkdir "$work/log"
"$fixture" "$work/log" 1 >/dev/null
cat >"$work/install-test" <<'INNER'
#!/usr/bin/env bash
# Runs inside the private mount namespace: $1 is the work directory.
set -euo pipefail
work=$1
mkdir -p "$work/t"
mount -t tmpfs tmpfs "$work/t"
mkdir -p "$work/t/upper" "$work/t/ovl" "$work/t/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/t/upper,workdir=$work/t/ovl" "$work/t/merged"
root=$work/t/merged
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$work/dravlik.deb" "$root/tmp/"
status=0
check() {
  local what=$1
  shift
  if "$@"; then echo "test-package: ok: $what" >&2; else echo "test-package: FAILED: $what" >&2; status=1; fi
}
chroot "$root" env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/dravlik.deb >"$work/dpkg.out" 2>&1 ||
  { cat "$work/dpkg.out" >&2; exit 1; }
check "dpkg -i installed the package" \
  test "$(chroot "$root" dpkg-query -W -f='${Status}' dravlik)" = "install ok installed"
unit=$root/usr/lib/systemd/system/dravlik.service
check "the unit is in systemd's unit path" test -f "$unit"
start=$(sed -n 's/^ExecStart=//p' "$unit")
check "ExecStart ($start) is installed and executable" test -x "$root$start"
check "the start script's probe is installed" test -x "$root$(grep -o '/usr/bin/dravlik ' "$root$start" | tr -d ' ')"
env_file=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
check "EnvironmentFile ($env_file) is installed" test -f "$root$env_file"
check "$env_file is a conffile" grep -q "^ $env_file " <(chroot "$root" dpkg-query -W -f='${Conffiles}\n' dravlik)
check "$env_file sets nothing" bash -c "! grep -vE '^[[:space:]]*(#|$)' '$root$env_file'"
check "dravlik-report runs" chroot "$root" /usr/bin/dravlik-report --help >/dev/null
check "the manual pages are readable" test -s "$root/usr/share/man/man1/dravlik.1.gz" -a -s "$root/usr/share/man/man1/dravlik-report.1.gz"
check "nothing enabled" bash -c "! ls '$root'/etc/systemd/system/*.wants/dravlik* 2>/dev/null | grep -q ."
running=""
for p in /proc/[0-9]*; do
  [[ "$(readlink "$p/root" 2>/dev/null)" == "$root" ]] && running+=" $(cat "$p/comm" 2>/dev/null)"
done
check "nothing started in the copy (processes:${running:- none})" test -z "$running"
# The start script refuses an empty DRAVLIK_HOST with exit status 2 (RestartPreventExitStatus)
# and says what to set; it never starts the probe then.
set +e
msg=$(chroot "$root" env -i DRAVLIK_HOST= "$start" 2>&1)
rc=$?
set -e
check "an empty DRAVLIK_HOST is refused with status 2 ($rc)" test "$rc" = 2
check "the refusal names DRAVLIK_HOST and the file" grep -q "DRAVLIK_HOST.*/etc/default/dravlik" <<<"$msg"
# The log is its owner's alone; the metrics unit runs as the same dynamic user (same UID), so
# it reads it, and any other user cannot. The state directory as both units see it: systemd
# keeps it in /var/lib/private/dravlik, linked from /var/lib/dravlik, and opens
# /var/lib/private to the unit's user in the unit's own mount namespace.
wd=$root/var/lib/private/dravlik
mkdir -p "$wd"
ln -sfn private/dravlik "$root/var/lib/dravlik"
chmod 755 "$root/var/lib/private"
cp "$work/log/dravlik.log" "$wd/dravlik.log"
chown -R 61234:61234 "$wd"
chmod 600 "$wd/dravlik.log"
check "the probe's user reads its owner-only log" \
  chroot --userspec=61234:61234 "$root" /usr/bin/dravlik-report --format prometheus /var/lib/dravlik >/dev/null
check "another user cannot" bash -c "! chroot --userspec=61235:61235 '$root' /usr/bin/dravlik-report /var/lib/private/dravlik/ >/dev/null 2>&1"
# The metrics unit and timer beside the probe's, and the examples; the timer starts the
# service. The service's own command line, run as the probe's user with the service's umask
# over that log, writes a metrics file that node_exporter's user can read.
metrics=$root/usr/lib/systemd/system/dravlik-metrics.service
check "the metrics service and timer are in systemd's unit path" \
  test -f "$metrics" -a -f "$root/usr/lib/systemd/system/dravlik-metrics.timer"
check "the examples are in /usr/share/dravlik" test -s "$root/usr/share/dravlik/prometheus/dravlik-fleet-rules.yml" \
  -a -s "$root/usr/share/dravlik/alertmanager/dravlik-alertmanager.yml" \
  -a -s "$root/usr/share/dravlik/grafana/dravlik-dashboard.json"
for key in DynamicUser User StateDirectory; do
  check "$key= is the same in both services" \
    test "$(grep "^$key=" "$unit")" = "$(grep "^$key=" "$metrics")" -a -n "$(grep "^$key=" "$unit")"
done
metrics_cmd=$(sed -n 's/^ExecStart=//p' "$metrics")
metrics_umask=$(sed -n 's/^UMask=//p' "$metrics")
check "the metrics service runs /usr/bin/dravlik-report" test "${metrics_cmd%% *}" = /usr/bin/dravlik-report
mkdir -m 0755 "$root/run/dravlik-metrics"
chown 61234:61234 "$root/run/dravlik-metrics"
set +e
# shellcheck disable=SC2086
chroot --userspec=61234:61234 "$root" sh -c "umask ${metrics_umask:-0022} && exec \"\$@\"" sh $metrics_cmd \
  >"$work/metrics.out" 2>&1
rc=$?
set -e
check "the metrics service's command ran as the probe's user (status $rc)" test "$rc" = 0
prom=$root/run/dravlik-metrics/dravlik.prom
check "it wrote the metrics file" grep -q '^# TYPE dravlik_probes gauge' "$prom"
check "node_exporter's user can read it" chroot --userspec=61235:61235 "$root" cat /run/dravlik-metrics/dravlik.prom >/dev/null
exit $status
INNER
chmod 755 "$work/install-test"
if timeout 300 unshare -m --propagation private "$work/install-test" "$work"; then
  pass "install test in a throwaway copy of the system"
else
  fail "install test"
fi

echo "== package: checks took $((SECONDS - t0)) s" >&2
if ((failures > 0)); then
  echo "test-package: $failures check(s) failed" >&2
  exit 1
fi
