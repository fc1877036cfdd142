#!/bin/sh
# Configures and builds the Windows x64 target (agent, tools and test binaries) with mingw-w64.
#
# Usage: build_windows.sh [BUILD_DIR] [extra cmake arguments...]
#   BUILD_DIR defaults to build-win in the source tree; BRISVANE_JOBS sets the parallel jobs
#   (default 2). The bzip2, zstd and libsodium sources are fetched into BUILD_DIR, and
#   libsodium is built there, on the first configure.
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-win}
if [ $# -gt 0 ]; then shift; fi
jobs=${BRISVANE_JOBS:-2}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "build_windows: x86_64-w64-mingw32-g++-posix is missing (install g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake "$build_dir" "$@"
else
  cmake -S "$source_dir" -B "$build_dir" -G "$generator" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" "$@"
fi
cmake --build "$build_dir" -j "$jobs"
