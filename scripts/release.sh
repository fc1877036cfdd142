#!/bin/sh
# Builds the Windows release archive dist/brisvane-update-agent-{version}-windows-x64.zip and its
# .sha256 sidecar: the agent, brisvane-pack, the sample app with its plugin DLL, README.md and
# docs/pack.md. The same sources give the same archive bytes on every build, in any build
# folder: the .exe and .dll files carry no time stamp, and brisvane-release-zip writes the entries in a fixed order with fixed
# times and attributes.
#
# Usage: scripts/release.sh [BUILD_DIR] [extra cmake arguments...]
#   BUILD_DIR (default build/release) holds the Windows build (windows/) and the build of
#   brisvane-release-zip for this machine (host/). BRISVANE_DIST_DIR sets the output folder
#   (default dist); BRISVANE_JOBS the parallel build jobs (default 2).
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
name="brisvane-update-agent-$version-windows-x64.zip"

step "Installing what the builds need (only what is missing)"
"$root/scripts/install_deps.sh" all

step "Building the Windows programs (Release) in $build/windows"
"$root/scripts/build_windows.sh" "$build/windows" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF "$@"

step "Building brisvane-release-zip in $build/host"
generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
if [ -f "$build/host/CMakeCache.txt" ]; then
  cmake "$build/host" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF "$@" >/dev/null
else
  cmake -S "$root" -B "$build/host" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF "$@" >/dev/null
fi
cmake --build "$build/host" -j "$jobs" --target brisvane-release-zip
release_zip="$build/host/tools/release/brisvane-release-zip"

# The released copies are stripped of the symbol table the linker leaves in (close to half of
# each file; a Release build has no debug information). strip writes a new PE time stamp: the
# current time unless SOURCE_DATE_EPOCH gives one.
step "Preparing the programs"
staging="$build/staging"
rm -rf "$staging"
mkdir -p "$staging"
for program in src/brisvane-updater.exe tools/pack/brisvane-pack.exe tools/sample_app/brisvane-sample-app.exe \
  tools/sample_app/brisvane-sample-plugin.dll; do
  [ -f "$build/windows/$program" ] || fail "$build/windows/$program was not built"
  SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$staging/$(basename "$program")" "$build/windows/$program"
done
# A program with a time stamp would differ on every build.
for program in "$staging"/*.exe "$staging"/*.dll; do
  header=$(od -An -tu4 --endian=little -j 60 -N 4 "$program" | tr -d ' ')
  stamp=$(od -An -tu4 --endian=little -j $((header + 8)) -N 4 "$program" | tr -d ' ')
  [ "$stamp" = 0 ] || fail "$program carries a time stamp ($stamp)"
done

step "Writing $dist/$name"
mkdir -p "$dist"
"$release_zip" "$dist/$name" \
  "brisvane-updater.exe=$staging/brisvane-updater.exe" \
  "brisvane-pack.exe=$staging/brisvane-pack.exe" \
  "brisvane-sample-app.exe=$staging/brisvane-sample-app.exe" \
  "brisvane-sample-plugin.dll=$staging/brisvane-sample-plugin.dll" \
  "README.md=$root/README.md" \
  "docs/pack.md=$root/docs/pack.md"
echo "sidecar: $dist/$name.sha256"
