#!/bin/sh
# Fetches and unpacks Debian's bzip2, libzstd and libsodium source packages for the Windows
# cross build, and libdeflate's (CRC-32 and whole-entry Deflate decoding). The Linux build
# takes bzip2 alone: Debian's libbz2.a is not position-independent code, so it cannot go into
# the shared application library.
#
# Usage: fetch_debian_sources.sh CACHE_DIR [FOLDER...]
#
# Leaves CACHE_DIR/bzip2, CACHE_DIR/zstd, CACHE_DIR/libsodium and CACHE_DIR/libdeflate
# (unpacked, Debian patches applied), or only the FOLDERs named. Only the packages missing from CACHE_DIR are fetched, so a cache filled before one
# was added gains just that one; with all of them there it does nothing. The machine has no deb-src entry, so one is derived from its own
# deb822 stanza (BRISVANE_APT_SOURCES overrides the file read) and kept in a private apt
# configuration inside CACHE_DIR: the machine's apt lists and caches are left untouched.
set -eu

cache=${1:?usage: fetch_debian_sources.sh CACHE_DIR [FOLDER...]}
shift
machine_sources=${BRISVANE_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources}

# Each source package with its folder in the cache and a file that shows it unpacked.
wanted="bzip2:bzip2:bzlib.c libzstd:zstd:lib/zstd.h libsodium:libsodium:src/libsodium/include/sodium.h
  libdeflate:libdeflate:libdeflate.h"
missing=""
for entry in $wanted; do
  folder=${entry#*:}
  if [ $# -gt 0 ] && ! printf ' %s ' "$*" | grep -q " ${folder%%:*} "; then
    continue
  fi
  if [ ! -f "$cache/${folder%%:*}/${folder#*:}" ]; then
    missing="$missing ${entry%%:*}:${folder%%:*}"
  fi
done
[ -n "$missing" ] || exit 0

for tool in apt-get dpkg-source; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fetch_debian_sources: $tool is missing (install apt and dpkg-dev)" >&2
    exit 1
  fi
done
if [ ! -r "$machine_sources" ]; then
  echo "fetch_debian_sources: cannot read $machine_sources to derive a deb-src entry" >&2
  exit 1
fi

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
apt_dir="$cache/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"

# Same stanzas as the machine's binary entries, typed deb-src. Security suites are dropped:
# their pool lacks some of the source files the main suites list. Continuation lines (an
# inline Signed-By key) stay with their field; comments go.
awk '
  function flush() {
    if (n > 0 && is_deb && suites != "") {
      if (printed) print ""
      print "Types: deb-src"
      for (i = 1; i <= n; i++) print lines[i]
      print "Suites:" suites
      printed = 1
    }
    n = 0; is_deb = 0; suites = ""; skipping = 0
  }
  /^[ \t]*$/ { flush(); next }
  /^#/ { next }
  /^[ \t]/ { if (!skipping) lines[++n] = $0; next }
  {
    skipping = 0
    field = tolower($1)
    if (field == "types:") {
      for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1
      skipping = 1
    } else if (field == "suites:") {
      for (i = 2; i <= NF; i++) if ($i !~ /-security$/) suites = suites " " $i
      skipping = 1
    } else {
      lines[++n] = $0
    }
  }
  END { flush() }
' "$machine_sources" >"$apt_dir/sources.list.d/brisvane-src.sources"

if [ ! -s "$apt_dir/sources.list.d/brisvane-src.sources" ]; then
  echo "fetch_debian_sources: no usable deb stanza in $machine_sources" >&2
  exit 1
fi

apt_private() {
  apt-get -q \
    -o Dir::Etc::SourceList="$apt_dir/sources.list" \
    -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" \
    "$@"
}

apt_private update >"$apt_dir/update.log" 2>&1 || {
  cat "$apt_dir/update.log" >&2
  echo "fetch_debian_sources: apt-get update for the derived deb-src entry failed" >&2
  exit 1
}

download="$cache/download"
rm -rf "$download"
mkdir -p "$download"
packages=""
for entry in $missing; do packages="$packages ${entry%%:*}"; done
# shellcheck disable=SC2086
(cd "$download" && apt_private source --download-only $packages) >"$apt_dir/source.log" 2>&1 || {
  cat "$apt_dir/source.log" >&2
  echo "fetch_debian_sources: apt-get source failed" >&2
  exit 1
}

unpack() {
  # $1: source package name, $2: folder name in the cache
  dsc=$(ls "$download/$1"_*.dsc | head -n 1)
  rm -rf "$cache/$2"
  dpkg-source --no-check -x "$dsc" "$cache/$2" >"$apt_dir/unpack-$2.log" 2>&1 || {
    cat "$apt_dir/unpack-$2.log" >&2
    echo "fetch_debian_sources: dpkg-source could not unpack $dsc" >&2
    exit 1
  }
}
names=""
for entry in $missing; do
  unpack "${entry%%:*}" "${entry#*:}"
  names="$names ${entry%%:*}"
done
# dpkg-source leaves links to the tarballs beside the unpacked folders.
rm -rf "$download" "$cache"/*.tar.* "$cache"/*.dsc
echo "fetch_debian_sources: sources of$names ready in $cache"
