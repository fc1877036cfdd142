#!/bin/sh
# Builds the release kits for application developers, with their .sha256 sidecars:
#   dist/brisvane-update-agent-{version}-windows-x64.zip and
#   dist/brisvane-update-agent-{version}-linux-x64.tar.gz.
# Each unpacks into one folder named like the archive, holding:
#   bin/       the agent, brisvane-pack, the sample app with its plugin library (Windows: also
#              brisvane-app.dll)
#   include/   brisvane_app.h (and the C++ header brisvane_app.hpp when the tree has one)
#   lib/       libbrisvane-app.a; Linux: libbrisvane-app.so.{version} with its links; Windows:
#              libbrisvane-app.dll.a, brisvane-app.lib and brisvane-app.def; pkgconfig/ and
#              cmake/BrisvaneApp/ (the build's kit/ folder, cmake/app_kit_tree.cmake)
#   bindings/  cpp/ (the C++ example), python/, rust/ and csharp/, those the source tree has
#   docs/      integration.md, feed.md and pack.md; README.md (packaging/README.md) and LICENSE
# The same sources give the same archive bytes on every build, in any build folder: programs
# carry no time stamp, libraries are archived without times or owners, brisvane-release-zip
# writes the zip's entries in a fixed order with fixed times and attributes, and tar and gzip
# are told to do the same.
#
# Usage: scripts/release.sh [BUILD_DIR] [extra cmake arguments...]
#   BUILD_DIR (default build/release) holds the Windows build (windows/) and the build for this
#   machine (host/: the Linux programs and brisvane-release-zip). BRISVANE_DIST_DIR sets the
#   output folder (default dist); BRISVANE_JOBS the parallel build jobs (default 2).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
if [ $# -gt 0 ]; then shift; fi
dist=${BRISVANE_DIST_DIR:-$root/dist}
jobs=${BRISVANE_JOBS:-2}
export BRISVANE_JOBS="$jobs"

step() { printf '\n== %s\n' "$*"; }
fail() { echo "release: $*" >&2; exit 1; }

version=$(sed -n 's/^project(brisvane VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
windows_name="brisvane-update-agent-$version-windows-x64.zip"
linux_name="brisvane-update-agent-$version-linux-x64.tar.gz"

step "Installing what the builds need (only what is missing)"
"$root/scripts/install_deps.sh" all

step "Building the Windows programs and library (Release) in $build/windows"
"$root/scripts/build_windows.sh" "$build/windows" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF "$@"

step "Building the Linux programs and library, and brisvane-release-zip, in $build/host"
generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
if [ -f "$build/host/CMakeCache.txt" ]; then
  cmake "$build/host" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF "$@" >/dev/null
else
  cmake -S "$root" -B "$build/host" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF "$@" >/dev/null
fi
cmake --build "$build/host" -j "$jobs"
release_zip="$build/host/tools/release/brisvane-release-zip"

# built FOLDER FILE_NAME: the one file of that name that the build in FOLDER produced.
built() {
  found=$(find "$1" -name "$2" -type f ! -path '*/CMakeFiles/*' ! -path '*/third_party*')
  [ -n "$found" ] || fail "$2 was not built in $1"
  [ "$(printf '%s\n' "$found" | wc -l)" -eq 1 ] || fail "more than one $2 in $1: $found"
  printf '%s' "$found"
}

# A library archive with a time or an owner in it would differ on every build (binutils' ar
# writes zeros by default; this holds it to that).
check_archive() {
  if "$1" tv "$2" | grep -v ' 0/0 ' | grep -q .; then
    fail "$2 records owners: $("$1" tv "$2" | head -n 3)"
  fi
  if "$1" tv "$2" | grep -v ' Jan  1 00:00 1970 ' | grep -q .; then
    fail "$2 records times: $("$1" tv "$2" | head -n 3)"
  fi
}

# lay_out_common FOLDER: the files both kits hold besides the built ones.
lay_out_common() {
  mkdir -p "$1/docs"
  cp "$root/packaging/README.md" "$1/README.md"
  cp "$root/LICENSE" "$1/LICENSE"
  cp "$root/docs/integration.md" "$root/docs/feed.md" "$root/docs/pack.md" "$1/docs/"
  # The language bindings, without what building or running them leaves behind.
  for binding in cpp python rust csharp; do
    [ -d "$root/bindings/$binding" ] || continue
    (cd "$root" && find "bindings/$binding" -type f ! -path '*/target/*' ! -path '*/__pycache__/*' \
      ! -path '*/bin/*' ! -path '*/obj/*' ! -name '*.pyc' ! -name 'Cargo.lock') |
      while read -r file; do
        mkdir -p "$1/$(dirname "$file")"
        cp "$root/$file" "$1/$file"
      done
  done
}

# The released programs are stripped of the symbol table the linker leaves in (close to half of
# each file; a Release build has no debug information). strip writes a new PE time stamp: the
# current time unless SOURCE_DATE_EPOCH gives one.
step "Preparing the Windows kit"
staging="$build/staging"
rm -rf "$staging"
windows_top=${windows_name%.zip}
windows="$staging/$windows_top"
mkdir -p "$windows/bin"
cp -R "$build/windows/kit/include" "$build/windows/kit/lib" "$windows/"
for program in brisvane-updater.exe brisvane-pack.exe brisvane-sample-app.exe brisvane-sample-plugin.dll; do
  SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$windows/bin/$program" "$(built "$build/windows" "$program")"
done
SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$windows/bin/brisvane-app.dll" "$build/windows/kit/bin/brisvane-app.dll"
for library in "$windows"/lib/*.a "$windows"/lib/*.lib; do check_archive x86_64-w64-mingw32-ar "$library"; done
# A program with a time stamp would differ on every build.
for program in "$windows"/bin/*.exe "$windows"/bin/*.dll; do
  header=$(od -An -tu4 --endian=little -j 60 -N 4 "$program" | tr -d ' ')
  stamp=$(od -An -tu4 --endian=little -j $((header + 8)) -N 4 "$program" | tr -d ' ')
  [ "$stamp" = 0 ] || fail "$program carries a time stamp ($stamp)"
done
lay_out_common "$windows"

# Every file of the folder, in the order of their names, under the folder's name.
step "Writing $dist/$windows_name"
mkdir -p "$dist"
entries=$(cd "$staging" && find "$windows_top" -type f | LC_ALL=C sort)
# shellcheck disable=SC2046
(cd "$staging" && IFS='
' && "$release_zip" "$dist/$windows_name" $(printf '%s\n' "$entries" | sed 's/.*/&=&/'))
echo "sidecar: $dist/$windows_name.sha256"

# The Linux kit holds the same files but the DLL and its import libraries, and the shared
# library; every mode, owner and time is set here, so nothing of the build machine reaches
# the archive.
step "Preparing the Linux kit"
linux_top=${linux_name%.tar.gz}
linux="$staging/$linux_top"
mkdir -p "$linux/bin"
cp -R -P "$build/host/kit/include" "$build/host/kit/lib" "$linux/"
for program in brisvane-updater brisvane-pack brisvane-sample-app; do
  strip -o "$linux/bin/$program" "$(built "$build/host" "$program")"
done
strip --strip-unneeded -o "$linux/bin/brisvane-sample-plugin.so" "$(built "$build/host" brisvane-sample-plugin.so)"
shared=$(cd "$linux/lib" && ls libbrisvane-app.so.*.*.*)
strip --strip-unneeded "$linux/lib/$shared"
check_archive ar "$linux/lib/libbrisvane-app.a"
lay_out_common "$linux"
find "$linux" -type d -exec chmod 0755 {} +
find "$linux" -type f -exec chmod 0644 {} +
chmod 0755 "$linux"/bin/* "$linux/lib/$shared"

step "Writing $dist/$linux_name"
rm -f "$dist/$linux_name.sha256"
(cd "$staging" && tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - "$linux_top") |
  gzip -n -9 >"$dist/$linux_name.partial"
mv "$dist/$linux_name.partial" "$dist/$linux_name"
# The sidecar in the form brisvane-pack and brisvane-release-zip write: "{sha256}  {file name}".
(cd "$dist" && sha256sum "$linux_name" >"$linux_name.sha256.partial" && mv "$linux_name.sha256.partial" "$linux_name.sha256")
cat "$dist/$linux_name.sha256"
echo "sidecar: $dist/$linux_name.sha256"
