#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests need beyond scripts/setup.sh: the mingw-w64
# C++ compiler (posix threads), Wine to run the results, mingw's static zlib, and dpkg-dev for
# `apt-get source` (scripts/windows-deps.sh), and the CA certificates that Wine puts into the
# Windows ROOT store. Idempotent: when everything is present it only
# runs dpkg-query and exits.
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev dpkg-dev ca-certificates)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup-windows: missing packages (${missing[*]}); run this script as root to install them" >&2
  exit 1
fi

echo "setup-windows: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
