#!/bin/sh
# Benchmark of the transaction's two bulk steps against the standard tools doing the same work,
# on an app of 1 GiB in 5,000 files, two fifths incompressible, the rest text-like:
# extract_package (extraction with every file's size and SHA-256 proved) of its Deflate package
# against `unzip -q` followed by `openssl dgst -sha256` over the extracted files; of its
# Zstandard package against the decompressor alone, `zstd -dc` of the package's own frames (its
# entries' data one after another) to /dev/null and to one file; and take_backup of the
# app folder against `cp -a`. Inputs are read from a warm page cache; each command is run
# BENCH_RUNS times (default 3) and its fastest run is shown with its peak memory.
#
# Usage: bench/extract_bench.sh BUILD_DIR
#   BUILD_DIR is a native build configured with -DBRISVANE_BENCH=ON (extract_bench and
#   brisvane-pack are built in it when missing). BENCH_DIR (default
#   ${TMPDIR:-/tmp}/brisvane-extract-bench) keeps the generated folder and package between
#   runs; BENCH_CLEAN=1 removes it at the end. Exits non-zero when a target is missed:
#   extract_package must be faster than unzip and openssl together, and of the Zstandard
#   package reach at least 85% of the speed of `zstd -dc` to /dev/null; take_backup within
#   1.2x of cp -a; all under 64 MiB.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: extract_bench.sh BUILD_DIR}
runs=${BENCH_RUNS:-3}
bench=${BENCH_DIR:-${TMPDIR:-/tmp}/brisvane-extract-bench}
data="$bench/release"
package="$bench/release.zip"
zstd_package="$bench/release-zstd.zip"
frames="$bench/release-zstd.frames.zst"
out="$bench/out"

fail() {
  echo "extract_bench: $*" >&2
  exit 1
}
for tool in unzip openssl zstd python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
done
cmake --build "$build" -j "${BRISVANE_JOBS:-2}" --target extract_bench backup_bench brisvane-pack >/dev/null ||
  fail "cannot build extract_bench (configure $build with -DBRISVANE_BENCH=ON)"
extract="$build/bench/extract_bench"
backup="$build/bench/backup_bench"
pack="$build/tools/pack/brisvane-pack"

if [ ! -f "$bench/release.done" ]; then
  echo "extract_bench: generating 1 GiB in 5,000 files under $data"
  rm -rf "$data" "$package"
  python3 "$root/bench/release_tree.py" "$data" 20240502
  "$pack" build "$data" -o "$package" --method deflate --quiet || fail "brisvane-pack build failed"
  touch "$bench/release.done"
fi
if [ ! -f "$bench/release-zstd.done" ]; then
  rm -f "$zstd_package" "$frames"
  "$pack" build "$data" -o "$zstd_package" --method zstd --quiet || fail "brisvane-pack build failed"
  # The same frames the agent decodes, for zstd -dc: each payload entry's data in archive order.
  python3 - "$zstd_package" "$frames" <<'PY' || fail "cannot copy the frames out of $zstd_package"
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive, open(sys.argv[1], "rb") as f, open(sys.argv[2], "wb") as out:
    for info in archive.infolist():
        if info.filename == "update-info.json":
            continue
        f.seek(info.header_offset)
        name_len, extra_len = struct.unpack("<HH", f.read(30)[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len)
        out.write(f.read(info.compress_size))
PY
  touch "$bench/release-zstd.done"
fi
echo "extract_bench: $(unzip -Z1 "$package" | wc -l) entries, $(stat -c %s "$package") bytes packed;" \
  "$(nproc) cores; best of $runs runs"
cat "$package" "$zstd_package" "$frames" >/dev/null  # warm the page cache

# measure NAME OUTPUT COMMAND...: runs the command $runs times, each time after removing the
# folder OUTPUT (outside the timing), and keeps the fastest wall time with its peak memory.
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
    rm -rf "$output"
    sync
    /usr/bin/time -f '%e %M' -o "$bench/time.txt" "$@" >/dev/null || fail "$name failed"
    read -r seconds kib <"$bench/time.txt"
    if [ -z "$best" ] || awk "BEGIN {exit !($seconds < $best)}"; then
      best=$seconds
      best_kib=$kib
    fi
    i=$((i + 1))
  done
  echo "$name|$best|$best_kib" >>"$results"
  printf '  %-40s %7.2f s  %8d KiB peak\n' "$name" "$best" "$best_kib"
}

mkdir -p "$out"
measure "extract_package (with proof)" "$out/agent" "$extract" "$package" "$out/agent"
measure "unzip -q, then openssl dgst -sha256" "$out/unzip" sh -c \
  'unzip -q "$1" -d "$2" && find "$2" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null' \
  sh "$package" "$out/unzip"
measure "extract_package, Zstandard (with proof)" "$out/agent" "$extract" "$zstd_package" "$out/agent"
measure "zstd -dc of its frames >/dev/null" "$out/none" sh -c 'zstd -dc "$1" >/dev/null' sh "$frames"
measure "zstd -dc of its frames > file" "$out/frames.bin" sh -c 'zstd -dc "$1" >"$2"' sh "$frames" "$out/frames.bin"

find "$data" -type f -exec cat {} + >/dev/null  # warm the page cache
measure "take_backup" "$out/backup" "$backup" "$data" "$out/backup"
measure "cp -a" "$out/cp" cp -a "$data" "$out/cp"

field_of() { awk -F'|' -v n="$1" -v f="$2" '$1 == n {print $f}' "$results"; }
agent_s=$(field_of "extract_package (with proof)" 2)
agent_kib=$(field_of "extract_package (with proof)" 3)
tools_s=$(field_of "unzip -q, then openssl dgst -sha256" 2)
verdict=0
ratio=$(awk "BEGIN {printf \"%.2f\", $agent_s / $tools_s}")
if awk "BEGIN {exit !($agent_s < $tools_s)}"; then
  echo "extract_bench: extract_package ${agent_s} s is ${ratio}x unzip + openssl ${tools_s} s: met"
else
  echo "extract_bench: extract_package ${agent_s} s is ${ratio}x unzip + openssl ${tools_s} s: MISSED"
  verdict=1
fi
if [ "$agent_kib" -lt 65536 ]; then
  echo "extract_bench: extract_package peak memory ${agent_kib} KiB is under 64 MiB: met"
else
  echo "extract_bench: extract_package peak memory ${agent_kib} KiB is not under 64 MiB: MISSED"
  verdict=1
fi

zstd_agent_s=$(field_of "extract_package, Zstandard (with proof)" 2)
zstd_agent_kib=$(field_of "extract_package, Zstandard (with proof)" 3)
zstd_null_s=$(field_of "zstd -dc of its frames >/dev/null" 2)
zstd_file_s=$(field_of "zstd -dc of its frames > file" 2)
share=$(awk "BEGIN {printf \"%.0f\", 100 * $zstd_null_s / $zstd_agent_s}")
share_file=$(awk "BEGIN {printf \"%.0f\", 100 * $zstd_file_s / $zstd_agent_s}")
if awk "BEGIN {exit !($zstd_null_s >= 0.85 * $zstd_agent_s)}"; then
  echo "extract_bench: Zstandard extract_package ${zstd_agent_s} s runs at ${share}% of zstd -dc >/dev/null" \
    "${zstd_null_s} s (${share_file}% of zstd -dc > file ${zstd_file_s} s): met"
else
  echo "extract_bench: Zstandard extract_package ${zstd_agent_s} s runs at ${share}% of zstd -dc >/dev/null" \
    "${zstd_null_s} s (${share_file}% of zstd -dc > file ${zstd_file_s} s): MISSED"
  verdict=1
fi
if [ "$zstd_agent_kib" -lt 65536 ]; then
  echo "extract_bench: Zstandard extract_package peak memory ${zstd_agent_kib} KiB is under 64 MiB: met"
else
  echo "extract_bench: Zstandard extract_package peak memory ${zstd_agent_kib} KiB is not under 64 MiB: MISSED"
  verdict=1
fi

backup_s=$(field_of "take_backup" 2)
backup_kib=$(field_of "take_backup" 3)
cp_s=$(field_of "cp -a" 2)
ratio=$(awk "BEGIN {printf \"%.2f\", $backup_s / $cp_s}")
if awk "BEGIN {exit !($backup_s <= 1.2 * $cp_s)}"; then
  echo "extract_bench: take_backup ${backup_s} s is ${ratio}x cp -a ${cp_s} s: met"
else
  echo "extract_bench: take_backup ${backup_s} s is ${ratio}x cp -a ${cp_s} s: MISSED"
  verdict=1
fi
if [ "$backup_kib" -lt 65536 ]; then
  echo "extract_bench: take_backup peak memory ${backup_kib} KiB is under 64 MiB: met"
else
  echo "extract_bench: take_backup peak memory ${backup_kib} KiB is not under 64 MiB: MISSED"
  verdict=1
fi

rm -rf "$out"
if [ "${BENCH_CLEAN:-0}" = 1 ]; then rm -rf "$bench"; fi
exit "$verdict"
