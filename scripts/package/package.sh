#!/usr/bin/env bash
# Builds the packages:
#   build/package/dist/dravlik_<version>_<arch>.deb   the Debian package (CPack), with
#                                                      dravlik.service (neither enabled nor started)
#   build/win-release/dist/dravlik-<version>-windows-x86_64.zip  dravlik.exe, dravlik-report.exe,
#                                                      README.md, the manual pages as text
#                                                      and README-windows.txt
# The zip needs the mingw-w64 cross-build, optimised (the windows-release preset; its static
# libraries are built once by scripts/setup/windows-deps.sh, about 6 minutes the
# first time). `--deb` builds the Debian package alone. `--deb --from BUILD_DIR` makes it from
# the programs of a build tree that is already there (the test command's package stage uses the
# dev build's: -O2, stripped on packaging) instead of compiling the release configuration.
# Installs what it needs first (as root); prints the packages' paths.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

deb_only=false
from=""
case "${1:-}" in
  --deb) deb_only=true ;;
  "") ;;
  *) echo "usage: $0 [--deb [--from BUILD_DIR]]" >&2; exit 2 ;;
esac
if [[ ${2:-} == --from && -n ${3:-} ]]; then
  from=$3
  if [[ ! -f $from/CMakeCache.txt ]]; then
    echo "package: --from $from: not a configured build directory" >&2
    exit 2
  fi
elif [[ -n ${2:-} ]]; then
  echo "usage: $0 [--deb [--from BUILD_DIR]]" >&2
  exit 2
fi

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

bash scripts/setup/setup.sh
dir=build/package
echo "== package: Debian package" >&2
if [[ -n $from ]]; then
  # Installed under /usr with the systemd unit: settings of the install step alone, so nothing
  # compiled there is built again.
  dir=$from
  cmake -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DDRAVLIK_INSTALL_SYSTEMD=ON >/dev/null
else
  # The release configuration, installed under /usr with the systemd unit.
  cmake --preset release -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DDRAVLIK_INSTALL_SYSTEMD=ON \
    "${launcher[@]}" >/dev/null
fi
# Only what the package holds (cpack installs, it does not build).
cmake --build "$dir" -j "$jobs" --target dravlik dravlik-report dravlik_install_docs
rm -rf "$dir/dist"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$top/$dir"/dist/*.deb

if $deb_only; then exit 0; fi

echo "== package: Windows zip" >&2
export DRAVLIK_MINGW_PREFIX=${DRAVLIK_MINGW_PREFIX:-/var/cache/dravlik-mingw}
bash scripts/setup/setup.sh --windows
bash scripts/setup/windows-deps.sh "$DRAVLIK_MINGW_PREFIX"
win=build/win-release
cmake --preset windows-release -DDRAVLIK_MINGW_PREFIX="$DRAVLIK_MINGW_PREFIX" "${launcher[@]}" \
  >/dev/null
cmake --build --preset windows-release -j "$jobs" --target dravlik dravlik-report \
  dravlik_install_docs
rm -rf "$win/dist"
(cd "$win" && cpack -G ZIP >/dev/null)
ls "$top/$win"/dist/*.zip
