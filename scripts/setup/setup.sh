#!/usr/bin/env bash
# Installs the Debian packages dravlik needs, in three sets:
#   scripts/setup/setup.sh --run      building and running the two programs (scripts/run.sh): the
#                                     compiler, CMake, Ninja and the -dev libraries they link
#   scripts/setup/setup.sh            that, and everything the tests, fuzzing, package checks and
#                                     benchmarks need (scripts/test.sh and the other scripts)
#   scripts/setup/setup.sh --windows  all of that, and the Windows cross-build's and Wine's
#   scripts/setup/setup.sh --systemd  the test set, and what the stage under a real systemd needs
#                                     (scripts/test/test-systemd.sh): debootstrap for its Debian
#                                     root file system and systemd-container for systemd-nspawn
#   scripts/setup/setup.sh --test     the test set, and Debian's chromium, which the report's page
#                                     test opens the HTML pages in (the test command's own call)
# --windows, --systemd and --test may be given together.
# Idempotent: when all packages are present it only runs dpkg-query and exits.
set -euo pipefail

set_name=test
windows=false
systemd=false
browser=false
for option in "$@"; do
  case $option in
    --run) set_name=run ;;
    --windows) windows=true ;;
    --systemd) systemd=true ;;
    --test) browser=true ;;
    *) echo "usage: $0 [--run | [--windows] [--systemd] [--test]]" >&2; exit 2 ;;
  esac
done
if [[ $set_name == run ]] && { $windows || $systemd || $browser; }; then
  echo "usage: $0 [--run | [--windows] [--systemd] [--test]]" >&2
  exit 2
fi

# Building and running dravlik and dravlik-report (the release preset): gzip compresses the
# manual pages at configure time.
run_packages=(
  build-essential g++ cmake ninja-build pkg-config gzip
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libc-ares-dev zlib1g-dev libfmt-dev
)
# The tests, benchmarks, fuzzing and package checks, one group a line:
# - GoogleTest and Google Benchmark; spdlog and libcurl, which the benchmarks compare against;
#   the openssl command (scripts/perf/callgrind-probe.sh makes its certificates with it);
# - what the tests' private network namespaces and end-to-end runs use;
# - clang-14 with its run-time libraries (libFuzzer and the sanitizers) builds the fuzz
#   targets, and llvm-14's llvm-symbolizer names the functions in their crash reports;
#   clang-tidy-14 counts the functions' lines (scripts/test/sizes.sh);
# - the package checks (scripts/test/test-package.sh): dpkg-shlibdeps, groff (which also makes the
#   Windows zip's plain-text manual pages), systemd-analyze, lintian;
# - promtool and amtool for the rules and Alertmanager configuration checks, and the real
#   Prometheus, node_exporter and Alertmanager for the fleet alerting test (each started by
#   that test with its own configuration, never as services).
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev libcurl4-openssl-dev openssl
  iproute2 util-linux procps
  clang-14 libclang-rt-14-dev llvm-14 clang-tidy-14
  dpkg-dev groff-base systemd lintian
  prometheus prometheus-node-exporter prometheus-alertmanager
)
# The Windows cross-build and its tests: the mingw-w64 C++ compiler (posix threads), Wine to
# run the results, mingw's static zlib, dpkg-dev for `apt-get source`
# (scripts/setup/windows-deps.sh) and the CA certificates that Wine puts into the Windows ROOT
# store.
windows_packages=(
  g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev dpkg-dev ca-certificates
)
# Services that installing the test set may enable or start: stopped and disabled again.
services=(prometheus prometheus-node-exporter prometheus-alertmanager)

packages=("${run_packages[@]}")
if [[ $set_name == test ]]; then
  packages+=("${test_packages[@]}")
  $windows && packages+=("${windows_packages[@]}")
  $systemd && packages+=(debootstrap systemd-container)
  $browser && packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

# Where a service manager runs, installing may start the monitoring services; where none runs
# (containers, CI), the packages still leave their units enabled. Either way none of them is
# wanted running on a build machine.
quiet_services() {
  if [[ -d /run/systemd/system ]]; then
    systemctl disable --now "${services[@]}" >/dev/null 2>&1 || true
  else
    for s in "${services[@]}"; do
      rm -f "/etc/systemd/system/multi-user.target.wants/$s.service"
      if [[ -x /etc/init.d/$s ]]; then
        "/etc/init.d/$s" stop >/dev/null 2>&1 || true
        update-rc.d "$s" disable >/dev/null 2>&1 || true
      fi
    done
  fi
}

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages (${missing[*]}); run this script as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [[ $set_name != run ]]; then quiet_services; fi
