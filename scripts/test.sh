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

step "native build and tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

step "benchmark smoke"
BENCH_BUILD=build/native bench/run.sh --smoke >/dev/null

step "delta benchmark smoke"
BENCH_BUILD=build/native bench/delta.sh --smoke >/dev/null

# One clang build serves both the sanitizer run of the tests and the fuzzers: the core is
# compiled once with AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing coverage.
step "AddressSanitizer and UndefinedBehaviorSanitizer build and tests (clang-16)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DBRISVANE_SANITIZE=ON -DBRISVANE_FUZZ=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

step "Windows build and tests under Wine"
scripts/build_windows.sh build/windows -DCMAKE_BUILD_TYPE=Release >/dev/null
tests/wine/run_wine_tests.sh build/windows

step "fuzzers (${fuzz_seconds} s each)"
for fuzzer in build/sanitize/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus=build/sanitize/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=""
  echo "$name"
  # shellcheck disable=SC2086
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds 2>&1 | tail -n 3
done

step "all tests passed"
