#!/usr/bin/env bash
# Builds the third-party libraries that Debian ships for Linux only, as static mingw-w64
# libraries from Debian's own source packages: OpenSSL, c-ares and GoogleTest (with GoogleMock).
# Usage: scripts/setup/windows-deps.sh [prefix]   (default: $DRAVLIK_MINGW_PREFIX or
# /var/cache/dravlik-mingw). Each library is built once; a prefix that has it is left alone, so
# a second run takes a moment. Needs root only to add (and afterwards remove) the temporary
# deb-src entries that `apt-get source` needs (derived from the machine's Debian entries).
set -euo pipefail
shopt -s inherit_errexit  # a failed fetch inside $(...) stops the script
# --print-src-entries: only print the deb-src entries it would add, and change nothing.
print_only=false
if [[ ${1:-} == --print-src-entries ]]; then
  print_only=true
  shift
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${1:-${DRAVLIK_MINGW_PREFIX:-/var/cache/dravlik-mingw}}
triple=x86_64-w64-mingw32
jobs=$(nproc)
toolchain=$top/cmake/mingw-w64.cmake

have_openssl() { [[ -f $prefix/lib64/libssl.a || -f $prefix/lib/libssl.a ]]; }
have_cares() { [[ -f $prefix/lib/libcares.a ]]; }
have_gtest() { [[ -f $prefix/lib/libgmock_main.a ]]; }

if ! $print_only && have_openssl && have_cares && have_gtest; then
  exit 0
fi

# apt-get source needs deb-src entries. They are made, only while fetching, from the Debian
# archive entries this machine already has (signed by the Debian archive keyring, or in the
# one-line form, from a Release file whose origin is Debian): the same addresses and components,
# so no package host is named here. Only the release's own suite (its codename): the source of
# what it ships; a mirror may carry the binaries of the security and update suites but not their
# sources. Other archives publish no source index.
src_list=/etc/apt/sources.list.d/dravlik-mingw-src.sources
cleanup() {
  if [[ -f $src_list ]]; then
    rm -f "$src_list"
    apt-get update -qq || true
  fi
}
# Only a run that adds the entries removes them: one that prints them (scripts/test/test-systemd.sh
# derives its Debian source so) must leave a fetching run's alone.
$print_only || trap cleanup EXIT
# The Release file apt keeps for URI and SUITE (apt's own file naming: scheme dropped, "/" as "_").
release_file() {
  local name=${1#*://}
  name=${name%/}
  name=${name//\//_}
  ls /var/lib/apt/lists/"${name}_dists_${2//\//_}_"{InRelease,Release} 2>/dev/null | head -n1
}
debian_src_entries() {
  local f codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [[ -z $codename ]]; then
    echo "windows-deps: /etc/os-release names no VERSION_CODENAME" >&2
    return 1
  fi
  # deb822 files: every enabled "deb" paragraph signed by the Debian keyring, as "deb-src".
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$src_list" ]] || continue
    awk -v codename="$codename" 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; signed = ""; enabled = "yes"; out = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (tolower(line) ~ /^types:/) { types = line; continue }
          if (tolower(line) ~ /^suites:/) {
            suites = " " substr(line, index(line, ":") + 1) " "
            gsub(/[ \t]+/, " ", suites)
            if (index(suites, " " codename " ") == 0) { types = ""; break }
            line = "Suites: " codename
          }
          if (tolower(line) ~ /^signed-by:/) signed = line
          if (tolower(line) ~ /^enabled:/) enabled = tolower(line)
          out = out line "\n"
        }
        if (types ~ /[: ]deb( |$)/ && types !~ /deb-src/ && enabled !~ /no/ &&
            signed ~ /debian-archive-keyring/)
          printf "Types: deb-src\n%s\n", out
      }' "$f"
  done
  # One-line files: "deb [options] URI SUITE COMPONENT...".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    local type opts uri suite comps release
    while read -r type rest; do
      [[ $type == deb ]] || continue
      opts=""
      if [[ $rest == \[* ]]; then
        opts=${rest%%]*}
        opts=${opts#[}
        rest=${rest#*]}
      fi
      read -r uri suite comps <<<"$rest"
      [[ -n $uri && $suite == "$codename" ]] || continue
      if [[ $opts == *signed-by=* ]]; then
        [[ $opts =~ signed-by=[^\ ]*debian-archive-keyring ]] || continue
      else
        release=$(release_file "$uri" "$suite")
        [[ -n $release ]] && grep -q '^Origin: Debian$' "$release" || continue
      fi
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\n' "$uri" "$suite"
      [[ -n $comps ]] && printf 'Components: %s\n' "$comps"
      [[ $opts =~ signed-by=([^\ ]*) ]] && printf 'Signed-By: %s\n' "${BASH_REMATCH[1]}"
      printf '\n'
    done < <(sed 's/#.*//' "$f")
  done
}
add_source_entries() {
  local entries
  entries=$(debian_src_entries)
  if [[ -z $entries ]]; then
    echo "windows-deps: no Debian archive entry in /etc/apt/sources.list or" \
      "/etc/apt/sources.list.d/ to derive deb-src entries from; apt-get source needs one" >&2
    exit 1
  fi
  printf '%s\n' "$entries" >"$src_list"
  apt-get update -qq
}
if $print_only; then
  debian_src_entries
  exit 0
fi
mkdir -p "$prefix/src"
cd "$prefix/src"
fetch() {  # fetch <source package>: unpacks it into ./<package>-<version>/ and echoes that dir
  local pkg=$1 dir
  dir=$(find . -maxdepth 1 -type d -name "${pkg}-[0-9]*" | sort | tail -n1)
  if [[ -z $dir ]]; then
    [[ -f $src_list ]] || add_source_entries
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
