#!/usr/bin/env bash
# Builds the third-party libraries that Debian ships for Linux only, as static mingw-w64
# libraries from Debian's own source packages: OpenSSL, c-ares and GoogleTest (with GoogleMock).
# Usage: scripts/windows-deps.sh [prefix]   (default: $DRAVLIK_MINGW_PREFIX or
# /var/cache/dravlik-mingw). Each library is built once; a prefix that has it is left alone, so
# a second run takes a moment. Needs root only to add (and afterwards remove) the temporary
# deb-src entry that `apt-get source` needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${DRAVLIK_MINGW_PREFIX:-/var/cache/dravlik-mingw}}
triple=x86_64-w64-mingw32
jobs=$(nproc)
toolchain=$top/cmake/mingw-w64.cmake

have_openssl() { [[ -f $prefix/lib64/libssl.a || -f $prefix/lib/libssl.a ]]; }
have_cares() { [[ -f $prefix/lib/libcares.a ]]; }
have_gtest() { [[ -f $prefix/lib/libgmock_main.a ]]; }

if have_openssl && have_cares && have_gtest; then
  exit 0
fi

mkdir -p "$prefix/src"
cd "$prefix/src"

# apt-get source needs a deb-src entry; add one for bookworm only while fetching.
src_list=/etc/apt/sources.list.d/dravlik-mingw-src.sources
fetched=()
cleanup() {
  if [[ -f $src_list ]]; then
    rm -f "$src_list"
    apt-get update -qq || true
  fi
}
trap cleanup EXIT
fetch() {  # fetch <source package>: unpacks it into ./<package>-<version>/ and echoes that dir
  local pkg=$1 dir
  dir=$(find . -maxdepth 1 -type d -name "${pkg}-[0-9]*" | sort | tail -n1)
  if [[ -z $dir ]]; then
    if [[ ! -f $src_list ]]; then
      printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' >"$src_list"
      apt-get update -qq
    fi
    # Root fetches it itself: the _apt user may not write here.
    apt-get source -qq -o APT::Sandbox::User=root "$pkg" >&2
    dir=$(find . -maxdepth 1 -type d -name "${pkg}-[0-9]*" | sort | tail -n1)
  fi
  echo "$prefix/src/${dir#./}"
}

if ! have_openssl; then
  echo "windows-deps: OpenSSL" >&2
  dir=$(fetch openssl)
  (
    cd "$dir"
    ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib \
      --cross-compile-prefix=${triple}- >/dev/null
    make -s -j"$jobs" build_libs >/dev/null
    make -s install_dev >/dev/null
  )
fi

if ! have_cares; then
  echo "windows-deps: c-ares" >&2
  dir=$(fetch c-ares)
  # A Debian patch uses glibc's INADDRSZ, which mingw lacks; NS_INADDRSZ is the portable name.
  sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/g; s/\bNS_NS_INADDRSZ\b/NS_INADDRSZ/g' "$dir/src/lib/inet_net_pton.c"
  cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DDRAVLIK_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
    -DCARES_INSTALL=ON >/dev/null
  cmake --build "$dir/build-mingw" -j "$jobs" >/dev/null
  cmake --install "$dir/build-mingw" >/dev/null
fi

if ! have_gtest; then
  echo "windows-deps: GoogleTest" >&2
  dir=$(fetch googletest)
  cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DDRAVLIK_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$dir/build-mingw" -j "$jobs" >/dev/null
  cmake --install "$dir/build-mingw" >/dev/null
fi

rm -rf "$prefix/src"
echo "windows-deps: ready in $prefix" >&2
