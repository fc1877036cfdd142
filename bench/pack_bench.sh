#!/bin/sh
# Benchmark of brisvane-pack build against zip -r (Deflate) and tar --zstd on the same folder:
# 1 GiB in 5,000 files, two fifths incompressible (like media and already-compressed assets),
# the rest text-like. Every tool reads from a warm page cache; each is run BENCH_RUNS times
# (default 3) and its fastest run is shown, with its peak memory and output size.
#
# Usage: bench/pack_bench.sh [BUILD_DIR]
#   BUILD_DIR holds a native build (default build-bench, configured and built when missing).
#   BENCH_DIR (default ${TMPDIR:-/tmp}/brisvane-pack-bench) keeps the generated folder between
#   runs; BENCH_CLEAN=1 removes it at the end. Exits non-zero when a target is missed: zstd
#   must beat zip -r, Deflate must stay within 1.2 times zip -r.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${BENCH_RUNS:-3}
bench=${BENCH_DIR:-${TMPDIR:-/tmp}/brisvane-pack-bench}
data="$bench/release"
out="$bench/out"

fail() {
  echo "pack_bench: $*" >&2
  exit 1
}
for tool in zip tar zstd python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install_deps.sh native installs it)"
done

if [ ! -x "$build/tools/pack/brisvane-pack" ]; then
  echo "pack_bench: building brisvane-pack in $build"
  generator="Unix Makefiles"
  command -v ninja >/dev/null 2>&1 && generator=Ninja
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${BRISVANE_JOBS:-2}" --target brisvane-pack
fi
pack="$build/tools/pack/brisvane-pack"

if [ ! -f "$bench/release.done" ]; then
  echo "pack_bench: generating 1 GiB in 5,000 files under $data"
  rm -rf "$data"
  python3 "$root/bench/release_tree.py" "$data" 20240501
  touch "$bench/release.done"
fi
files=$(find "$data" -type f | wc -l)
bytes=$(find "$data" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "pack_bench: $files files, $bytes bytes; $(nproc) cores; best of $runs runs"

# Warm the page cache so that every tool reads from memory.
find "$data" -type f -exec cat {} + >/dev/null

# measure NAME OUTPUT COMMAND...: runs the command $runs times from inside $data, each time
# after removing OUTPUT (unless it is "-", for a command that only reads), and keeps the
# fastest wall time, its peak memory and the output's size in $results.
results="$bench/results.txt"
: >"$results"
measure() {
  name=$1
  output=$2
  shift 2
  best=""
  best_kib=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    [ "$output" = - ] || rm -f "$output" "$output.sha256"
    (cd "$data" && /usr/bin/time -f '%e %M' -o "$bench/time.txt" "$@" >/dev/null) || fail "$name failed"
    read -r seconds kib <"$bench/time.txt"
    if [ -z "$best" ] || awk "BEGIN {exit !($seconds < $best)}"; then
      best=$seconds
      best_kib=$kib
    fi
    i=$((i + 1))
  done
  size=-
  [ "$output" = - ] || size=$(stat -c %s "$output")
  echo "$name|$best|$best_kib|$size" >>"$results"
  printf '  %-32s %7.2f s  %8d KiB peak  %11s bytes\n' "$name" "$best" "$best_kib" "$size"
}

rm -rf "$out"
mkdir -p "$out"
measure "brisvane-pack build (zstd)" "$out/pack-zstd.zip" "$pack" build . -o "$out/pack-zstd.zip" --quiet
measure "brisvane-pack build (deflate)" "$out/pack-deflate.zip" \
  "$pack" build . -o "$out/pack-deflate.zip" --method deflate --quiet
measure "zip -r -q (deflate)" "$out/zip.zip" zip -r -q "$out/zip.zip" .
measure "tar --zstd -cf" "$out/tar.tar.zst" tar --zstd -cf "$out/tar.tar.zst" .
# Reading the package back as the agent does, for comparison (not a target).
measure "brisvane-pack verify (zstd)" - "$pack" verify "$out/pack-zstd.zip" --quiet

seconds_of() { awk -F'|' -v n="$1" '$1 == n {print $2}' "$results"; }
zstd_s=$(seconds_of "brisvane-pack build (zstd)")
deflate_s=$(seconds_of "brisvane-pack build (deflate)")
zip_s=$(seconds_of "zip -r -q (deflate)")
verdict=0
if awk "BEGIN {exit !($zstd_s < $zip_s)}"; then
  echo "pack_bench: zstd build ${zstd_s} s is faster than zip -r ${zip_s} s: met"
else
  echo "pack_bench: zstd build ${zstd_s} s is not faster than zip -r ${zip_s} s: MISSED"
  verdict=1
fi
ratio=$(awk "BEGIN {printf \"%.2f\", $deflate_s / $zip_s}")
if awk "BEGIN {exit !($deflate_s <= 1.2 * $zip_s)}"; then
  echo "pack_bench: deflate build ${deflate_s} s is ${ratio}x zip -r (target at most 1.2x): met"
else
  echo "pack_bench: deflate build ${deflate_s} s is ${ratio}x zip -r (target at most 1.2x): MISSED"
  verdict=1
fi

rm -rf "$out"
if [ "${BENCH_CLEAN:-0}" = 1 ]; then rm -rf "$bench"; fi
exit "$verdict"
