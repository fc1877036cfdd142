#!/bin/sh
# Builds everything and runs every test: native, under ASan+UBSan, the Windows build under
# Wine, and each fuzzer for a bounded time. Installs what it needs on a fresh machine.
#
# Usage: scripts/test.sh            (BRISVANE_FUZZ_SECONDS sets each fuzzer's run, default 60)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${BRISVANE_JOBS:-2}
fuzz_seconds=${BRISVANE_FUZZ_SECONDS:-60}

step() { printf '\n== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

step "installing missing packages"
scripts/install_deps.sh all

# ccache, when there, serves all three builds from one cache outside the clone. With the base
# folder set to the clone, the compile commands it compares name paths relative to the clone,
# so a clone at another path hits the same entries. The sanitizer build's debug information
# would otherwise put the build folder into every entry's key; without it, that information
# names the folder of whichever clone compiled the object first.
launcher=""
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi

step "native build and tests"
# shellcheck disable=SC2086
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release $launcher >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

step "benchmark smoke"
BENCH_BUILD=build/native bench/run.sh --smoke >/dev/null

step "delta benchmark smoke"
BENCH_BUILD=build/native bench/delta.sh --smoke >/dev/null

step "download benchmark smoke"
BENCH_BUILD=build/native bench/download.sh --smoke >/dev/null

# One clang build serves both the sanitizer run of the tests and the fuzzers: the core is
# compiled once with AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing coverage.
step "AddressSanitizer and UndefinedBehaviorSanitizer build and tests (clang-16)"
# shellcheck disable=SC2086
CC=clang-16 CXX=clang++-16 cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DBRISVANE_SANITIZE=ON -DBRISVANE_FUZZ=ON $launcher >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

step "Windows build and tests under Wine"
# shellcheck disable=SC2086
scripts/build_windows.sh build/windows -DCMAKE_BUILD_TYPE=Release $launcher >/dev/null
tests/wine/run_wine_tests.sh build/windows

step "fuzzers (${fuzz_seconds} s each, ${jobs} at a time)"
# Each fuzzer keeps its output in its own file, shown once it has finished; a fuzzer that
# stops with a finding fails the run, and the input that shows it is kept beside that output.
fuzz_logs=build/sanitize/fuzz-logs
rm -rf "$fuzz_logs"
mkdir -p "$fuzz_logs"
fuzz_failed=""
running=""
# finish_fuzzers: waits for the running fuzzers and shows the end of each one's output.
finish_fuzzers() {
  for entry in $running; do
    name=${entry%%:*}
    status=0
    wait "${entry#*:}" || status=$?
    echo "$name"
    tail -n 3 "$fuzz_logs/$name.log"
    [ "$status" -eq 0 ] || fuzz_failed="$fuzz_failed $name"
  done
  running=""
}
count=0
for fuzzer in build/sanitize/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus=build/sanitize/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=""
  # shellcheck disable=SC2086
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$fuzz_logs/$name-" \
    "$corpus" $seeds >"$fuzz_logs/$name.log" 2>&1 &
  running="$running $name:$!"
  count=$((count + 1))
  [ "$count" -lt "$jobs" ] || { finish_fuzzers; count=0; }
done
finish_fuzzers
if [ -n "$fuzz_failed" ]; then
  echo "fuzzers failed:$fuzz_failed (whole output: $fuzz_logs)" >&2
  exit 1
fi

step "all tests passed"
