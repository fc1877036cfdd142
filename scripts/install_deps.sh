#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need; only missing ones.
#
# Usage: install_deps.sh [native|all]
#   native: the Linux build and its tests (minisign checks signatures both ways; cargo, mcs and
#   mono build and run the Rust and C# bindings' examples); all (default):
#   also the Windows cross build, Wine, the fuzzers, the benchmark's xdelta3 and ccache (which
#   scripts/test.sh uses to share compiles between runs). Runs
#   `apt-get update` at most once, and only when something is missing.
set -eu

scope=${1:-all}
# The Linux programs and the application library link the static archives of libssl-dev
# (libcrypto.a), zlib1g-dev (libz.a), libzstd-dev (libzstd.a), libdeflate-dev (libdeflate.a),
# libsodium-dev (libsodium.a) and, through g++, libstdc++-12-dev (libstdc++.a); bzip2 is
# compiled from its Debian source package (dpkg-dev unpacks it), as Debian's libbz2.a cannot go
# into a shared library. The application library downloads packages with libcurl, which it
# opens at run time (libcurl.so.4): the build takes only its headers from libcurl4-openssl-dev,
# which also brings the library the tests use; they serve the packages with nginx, and the
# download benchmark (which scripts/test.sh runs in its smoke form) compares it with the curl
# program.
packages="cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libzstd-dev libdeflate-dev
  libsodium-dev libgtest-dev googletest python3 zip unzip zstd openssl minisign dpkg-dev
  cargo mono-mcs mono-runtime libcurl4-openssl-dev nginx curl"
# lld's lld-link checks the MSVC import library of the Windows kit (with clang-16).
if [ "$scope" = all ]; then
  packages="$packages clang-16 libclang-rt-16-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    autoconf automake libtool make wine wine64 xvfb xauth fonts-wqy-microhei imagemagick
    xdelta3 ccache lld"
fi

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "install_deps: installing$missing" >&2
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
