#!/bin/sh
# Builds the release kits for application developers, with their .sha256 sidecars:
#   dist/brisvane-update-agent-{version}-windows-x64.zip and
#   dist/brisvane-update-agent-{version}-linux-x64.tar.gz.
# Each holds the agent, brisvane-pack, the sample app with its plugin library, the application
# library (include/brisvane_app.h, lib/libbrisvane-app.a; on Windows also bin/brisvane-app.dll
# and its import library lib/libbrisvane-app.dll.a), README.md (packaging/README.md), LICENSE,
# docs/integration.md and docs/pack.md. The same sources give the same archive bytes on every
# build, in any build folder: programs carry no time stamp, libraries are archived without
# times or owners, brisvane-release-zip writes the zip's entries in a fixed order with fixed
# times and attributes, and tar and gzip are told to do the same.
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

# The released programs are stripped of the symbol table the linker leaves in (close to half of
# each file; a Release build has no debug information). strip writes a new PE time stamp: the
# current time unless SOURCE_DATE_EPOCH gives one.
step "Preparing the Windows kit"
staging="$build/staging"
rm -rf "$staging"
windows="$staging/windows"
mkdir -p "$windows/bin" "$windows/lib"
for program in brisvane-updater.exe brisvane-pack.exe brisvane-sample-app.exe brisvane-sample-plugin.dll; do
  SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$windows/$program" "$(built "$build/windows" "$program")"
done
SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$windows/bin/brisvane-app.dll" "$(built "$build/windows" brisvane-app.dll)"
cp "$(built "$build/windows" libbrisvane-app.a)" "$windows/lib/libbrisvane-app.a"
cp "$(built "$build/windows" libbrisvane-app.dll.a)" "$windows/lib/libbrisvane-app.dll.a"
for library in "$windows"/lib/*.a; do check_archive x86_64-w64-mingw32-ar "$library"; done
# A program with a time stamp would differ on every build.
for program in "$windows"/*.exe "$windows"/*.dll "$windows"/bin/*.dll; do
  header=$(od -An -tu4 --endian=little -j 60 -N 4 "$program" | tr -d ' ')
  stamp=$(od -An -tu4 --endian=little -j $((header + 8)) -N 4 "$program" | tr -d ' ')
  [ "$stamp" = 0 ] || fail "$program carries a time stamp ($stamp)"
done

step "Writing $dist/$windows_name"
mkdir -p "$dist"
"$release_zip" "$dist/$windows_name" \
  "README.md=$root/packaging/README.md" \
  "LICENSE=$root/LICENSE" \
  "brisvane-updater.exe=$windows/brisvane-updater.exe" \
  "brisvane-pack.exe=$windows/brisvane-pack.exe" \
  "brisvane-sample-app.exe=$windows/brisvane-sample-app.exe" \
  "brisvane-sample-plugin.dll=$windows/brisvane-sample-plugin.dll" \
  "include/brisvane_app.h=$root/src/app_kit/brisvane_app.h" \
  "bin/brisvane-app.dll=$windows/bin/brisvane-app.dll" \
  "lib/libbrisvane-app.a=$windows/lib/libbrisvane-app.a" \
  "lib/libbrisvane-app.dll.a=$windows/lib/libbrisvane-app.dll.a" \
  "docs/integration.md=$root/docs/integration.md" \
  "docs/pack.md=$root/docs/pack.md"
echo "sidecar: $dist/$windows_name.sha256"

# The Linux kit holds the same files but the DLL; every mode, owner and time is set here, so
# nothing of the build machine reaches the archive.
step "Preparing the Linux kit"
linux="$staging/linux"
mkdir -p "$linux/include" "$linux/lib" "$linux/docs"
for program in brisvane-updater brisvane-pack brisvane-sample-app; do
  strip -o "$linux/$program" "$(built "$build/host" "$program")"
done
strip --strip-unneeded -o "$linux/brisvane-sample-plugin.so" "$(built "$build/host" brisvane-sample-plugin.so)"
cp "$(built "$build/host" libbrisvane-app.a)" "$linux/lib/libbrisvane-app.a"
check_archive ar "$linux/lib/libbrisvane-app.a"
cp "$root/packaging/README.md" "$linux/README.md"
cp "$root/LICENSE" "$linux/LICENSE"
cp "$root/src/app_kit/brisvane_app.h" "$linux/include/brisvane_app.h"
cp "$root/docs/integration.md" "$root/docs/pack.md" "$linux/docs/"
find "$linux" -type d -exec chmod 0755 {} +
find "$linux" -type f -exec chmod 0644 {} +
chmod 0755 "$linux/brisvane-updater" "$linux/brisvane-pack" "$linux/brisvane-sample-app" \
  "$linux/brisvane-sample-plugin.so"

step "Writing $dist/$linux_name"
rm -f "$dist/$linux_name.sha256"
(cd "$linux" && tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - \
  README.md LICENSE brisvane-updater brisvane-pack brisvane-sample-app brisvane-sample-plugin.so include lib docs) |
  gzip -n -9 >"$dist/$linux_name.partial"
mv "$dist/$linux_name.partial" "$dist/$linux_name"
# The sidecar in the form brisvane-pack and brisvane-release-zip write: "{sha256}  {file name}".
(cd "$dist" && sha256sum "$linux_name" >"$linux_name.sha256.partial" && mv "$linux_name.sha256.partial" "$linux_name.sha256")
cat "$dist/$linux_name.sha256"
echo "sidecar: $dist/$linux_name.sha256"
