#!/usr/bin/env bash
# Installs every Debian package dravlik needs to build, test and benchmark; clang-14 with its
# run-time libraries (libFuzzer and the sanitizers) builds the fuzz targets, and llvm-14's
# llvm-symbolizer names the functions in their crash reports.
# With --test (the test command's own call, scripts/test.sh), also Debian's chromium, which the
# report's page test opens the HTML pages in; nothing else installs it.
# With --windows, also what the Windows cross-build and its tests need: the mingw-w64 C++
# compiler (posix threads), Wine to run the results, mingw's static zlib, dpkg-dev for
# `apt-get source` (scripts/windows-deps.sh), and the CA certificates that Wine puts into the
# Windows ROOT store.
# Idempotent: when all packages are present it only runs dpkg-query and exits.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libc-ares-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libspdlog-dev libcurl4-openssl-dev
  iproute2 util-linux gzip procps
  clang-14 libclang-rt-14-dev llvm-14
)
# The package checks (scripts/test-package.sh): dpkg-shlibdeps, groff, systemd-analyze,
# lintian; promtool and amtool for the rules and Alertmanager configuration checks, and the
# real Prometheus, node_exporter and Alertmanager for the fleet alerting test (each started by
# that test with its own configuration, never as services).
packages+=(dpkg-dev groff-base systemd lintian prometheus prometheus-node-exporter
  prometheus-alertmanager)
# Services that installing these packages may enable or start: stopped and disabled again.
services=(prometheus prometheus-node-exporter prometheus-alertmanager)
for arg in "$@"; do
  case $arg in
    --windows)
      packages+=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev dpkg-dev ca-certificates)
      ;;
    --test) packages+=(chromium) ;;
    *)
      echo "setup: unknown option $arg (--windows, --test)" >&2
      exit 2
      ;;
  esac
done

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
quiet_services
