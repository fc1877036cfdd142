#!/bin/sh
# Builds a static libsodium for the Windows x64 target with libsodium's own autotools build.
#
# Usage: build_win32_libsodium.sh SOURCE_DIR INSTALL_DIR
#   SOURCE_DIR: Debian's unpacked libsodium source (scripts/fetch_debian_sources.sh);
#   CC: the cross C compiler, a launcher such as ccache may come first
#   (default x86_64-w64-mingw32-gcc-posix); BRISVANE_JOBS: parallel jobs (default 2).
#
# Leaves INSTALL_DIR/include (sodium.h and sodium/) and INSTALL_DIR/lib/libsodium.a; INSTALL_DIR
# appears whole or not at all, by one rename, so runs building the same INSTALL_DIR at once
# (build folders sharing one kept build) never see half of it: the first to finish publishes
# its build and the others keep that one. An INSTALL_DIR that already holds the library is
# left as it is. Debian's source carries no generated configure script, so autoreconf writes
# one, as Debian's own build does, in a copy of the source: SOURCE_DIR stays as fetched. The
# work folder INSTALL_DIR.work.XXXXXX is removed on success and kept, with a log per step, on
# failure.
set -eu

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR INSTALL_DIR" >&2; exit 2; }
source_dir=$1
install_dir=$2
host=x86_64-w64-mingw32
cc=${CC:-$host-gcc-posix}
jobs=${BRISVANE_JOBS:-2}

fail() { echo "build_win32_libsodium: $*" >&2; exit 1; }

[ -f "$source_dir/configure.ac" ] || fail "$source_dir holds no libsodium source (configure.ac is missing)"
for tool in autoreconf libtoolize make; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "$tool is missing (install autoconf, automake, libtool and make: scripts/install_deps.sh all)"
done
# shellcheck disable=SC2086
$cc -dumpmachine >/dev/null 2>&1 || fail "the C compiler does not run: $cc"

mkdir -p "$(dirname "$install_dir")"
install_dir=$(cd "$(dirname "$install_dir")" && pwd)/$(basename "$install_dir")
if [ -f "$install_dir/lib/libsodium.a" ]; then
  echo "build_win32_libsodium: $install_dir already holds libsodium"
  exit 0
fi
# Published folders are always whole: anything else there is a leftover of an older build.
rm -rf "$install_dir"
work=$(mktemp -d "$install_dir.work.XXXXXX")
cp -R "$source_dir" "$work/source"

# step NAME COMMAND...: runs one step in the work folder's build/ with its output in NAME.log;
# on failure shows the log's end and says where the whole log is.
step() {
  name=$1
  shift
  if ! (cd "$work/build" && "$@") >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    fail "$name failed (whole log: $work/$name.log)"
  fi
}

started=$(date +%s)
mkdir -p "$work/build"
step autoreconf sh -c 'cd ../source && autoreconf -fi'
# No -g: the objects end up in the released libraries, which must not carry the build folder's
# paths. Without --enable-minimal, so scrypt (crypto_pwhash_scryptsalsa208sha256) is there.
step configure ../source/configure --host="$host" --disable-shared --enable-static \
  --disable-dependency-tracking --prefix="$install_dir" CC="$cc" CFLAGS="-O2"
step make make -j "$jobs"
step install make install DESTDIR="$work/stage"
[ -f "$work/stage$install_dir/lib/libsodium.a" ] || fail "make install left no libsodium.a"
# mv -T renames onto the name and fails when another run has published a build there first.
if ! mv -T "$work/stage$install_dir" "$install_dir" 2>/dev/null; then
  [ -f "$install_dir/lib/libsodium.a" ] || fail "could not move the build into $install_dir (whole build: $work)"
  echo "build_win32_libsodium: another build published $install_dir first; keeping that one"
fi
rm -rf "$work"
echo "build_win32_libsodium: libsodium built for $host in $(($(date +%s) - started)) s into $install_dir"
