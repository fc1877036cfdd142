#!/usr/bin/env bash
# The benchmark of a whole update: the agent (Linux build, in-process through its own API, the
# sample app as the new version) against standard tools doing the same work, and against the
# limits of this machine, on three generated corpora each packed with Deflate and Zstandard:
#   app    1 GiB in 2,000 files, two fifths incompressible
#   small  25,000 files of 1 to 8 KiB, the manifest near its 4 MiB limit
#   large  4 files of 512 MiB
# Prints a table (time, MB/s of payload, speed-up over the tools, share of the limit, peak
# memory, the run's fixed waits) and writes it with the machine's description to
# bench/RESULTS.md.
#
# Usage: bench/run.sh [--smoke] [--output FILE]
#   --smoke  one tiny corpus, one run of each step, the table written under the work folder
#            (unless --output is given): a check that the harness works end to end, no targets.
# Environment: BENCH_BUILD (default build/bench-release), BENCH_DIR (default
# ${TMPDIR:-/tmp}/brisvane-bench; corpora and packages are kept there between runs),
# BENCH_RUNS (default 1 (the full run then takes about 15 minutes); with more, the best run of
# each step is shown), BENCH_CORPORA (default
# "app small large"), BENCH_CLEAN=1 removes the work folder at the end. BENCH_RAM_DIR (default
# /dev/shm/brisvane-bench when /dev/shm exists; empty for none) holds the small and the smoke
# corpus and their runs: on a disk mounted with online discard every deleted file costs a few milliseconds of
# device time, which for 25,000 files (deleted by the update, its clean-up and the harness)
# would take most of the run's budget; the table's machine section shows that cost.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
output=""
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --output) output=${2:?--output needs a file}; shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--output FILE]" >&2; exit 2 ;;
  esac
  shift
done

build=${BENCH_BUILD:-$root/build/bench-release}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/brisvane-bench}
if [ "$smoke" = 1 ]; then
  work=${BENCH_DIR:-${TMPDIR:-/tmp}/brisvane-bench-smoke}
  runs=${BENCH_RUNS:-1}
  corpora=smoke
  output=${output:-$work/RESULTS.md}
else
  runs=${BENCH_RUNS:-1}
  corpora=${BENCH_CORPORA:-app small large}
  output=${output:-$root/bench/RESULTS.md}
fi
methods="deflate zstd"
jobs=${BRISVANE_JOBS:-2}
bench_name=bench
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

# --- what the harness needs ------------------------------------------------------------------
install_tools unzip:unzip zstd:zstd pigz:pigz openssl:openssl /usr/bin/time:time python3:python3 \
  cmake:cmake ninja:ninja-build minisign:minisign
build_targets update_bench sha256_bench brisvane-pack brisvane-sample-app
update_bench=$build/bench/update_bench
sha256_bench=$build/bench/sha256_bench
pack=$build/tools/pack/brisvane-pack
sample_app=$build/tools/sample_app/brisvane-sample-app
sample_plugin=$build/tools/sample_app/brisvane-sample-plugin.so

mkdir -p "$work"
ram=${BENCH_RAM_DIR-/dev/shm/brisvane-bench}
[ -d "$(dirname "${ram:-/nonexistent/x}")" ] || ram=""
results=$work/results.txt
: >"$results"
# The publisher key of the signed runs, made with minisign itself.
minisign -G -W -f -p "$work/publisher.pub" -s "$work/publisher.key" >/dev/null 2>&1 ||
  fail "minisign cannot make a key pair"

# --- timing (timed: bench/common.sh) ----------------------------------------------------------
# record KEY MILLISECONDS KIB: a figure measured by a benchmark program itself.
record() { echo "$1 $2 $3" >>"$results"; }

# best KEY: the fastest time of KEY (milliseconds) and its peak memory, or nothing.
best() { awk -v k="$1" '$1 == k && (t == "" || $2 < t) {t = $2; m = $3} END {if (t != "") print t, m}' "$results"; }
ms_of() { best "$1" | cut -d' ' -f1; }
kib_of() { best "$1" | cut -d' ' -f2; }

# --- corpora and packages --------------------------------------------------------------------
# The folder a corpus and its runs live in, and the temporary and state folders of its runs.
area_of() { if [ "$1" != app ] && [ "$1" != large ] && [ -n "$ram" ]; then echo "$ram"; else echo "$work"; fi; }
use_area() {
  area=$(area_of "$1")
  export TMPDIR=$area/tmp
  export BRISVANE_STATE_DIR=$area/state
  mkdir -p "$TMPDIR"
}

seed_of() { case $1 in app) echo 20240601 ;; small) echo 20240602 ;; large) echo 20240603 ;; *) echo 20240604 ;; esac; }

# Generates the new version's tree of CORPUS (version 2.0.0, the sample app as launcher with
# its plugin library beside it), its checklist for sha256sum -c, its packages and the tools'
# archives of the same tree.
prepare_corpus() {
  local corpus=$1 dir=$area/$1
  [ -f "$dir/ready" ] && cmp -s "$sample_app" "$dir/tree/Brisvane Windows.exe" &&
    cmp -s "$sample_plugin" "$dir/tree/$(basename "$sample_plugin")" && return 0
  say "generating the $corpus corpus under $dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$root/bench/release_tree.py" "$dir/tree" "$(seed_of "$corpus")" "$corpus" 2.0.0
  cp "$sample_app" "$dir/tree/Brisvane Windows.exe"
  chmod 755 "$dir/tree/Brisvane Windows.exe"
  cp "$sample_plugin" "$dir/tree/"
  (cd "$dir/tree" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$dir/checklist.sha256"
  for method in $methods; do
    "$pack" build "$dir/tree" -o "$dir/brisvane-windows-2.0.0-$method.zip" --method "$method" --build-id 2 \
      --no-created-at --quiet >/dev/null || fail "brisvane-pack build failed"
  done
  tar -C "$dir/tree" -cf - . | zstd -3 -q -T0 -o "$dir/tree.tar.zst"
  tar -C "$dir/tree" -cf - . | pigz -6 >"$dir/tree.tar.gz"
  touch "$dir/ready"
}

# Lays out the installed app (the same tree at version 1.0.0) with the package of METHOD and
# its sidecar in the inbox; clears the state and temporary folders of earlier runs. With
# "signed", the app root trusts the publisher key and the package's signature lies beside it;
# with "shared" as well, the package is a copy that the group may write, which the agent
# proves and uses as a private copy made in the same read.
reset_app() {
  local corpus=$1 method=$2 signed=${3:-} shared=${4:-} dir=$area/$1
  rm -rf "$area/approot" "$area/staging" "$area/backup" "$BRISVANE_STATE_DIR" "$TMPDIR"
  mkdir -p "$TMPDIR"
  cp -a "$dir/tree" "$area/approot"
  sed -i 's/"version": "2.0.0"/"version": "1.0.0"/' "$area/approot/app-product.json"
  mkdir -p "$area/approot/updata"
  ln "$dir/brisvane-windows-2.0.0-$method.zip" "$area/approot/updata/brisvane-windows-2.0.0.zip"
  sed "s/  .*/  brisvane-windows-2.0.0.zip/" "$dir/brisvane-windows-2.0.0-$method.zip.sha256" \
    >"$area/approot/updata/brisvane-windows-2.0.0.zip.sha256"
  if [ -n "$shared" ]; then
    rm "$area/approot/updata/brisvane-windows-2.0.0.zip"
    cp "$dir/brisvane-windows-2.0.0-$method.zip" "$area/approot/updata/brisvane-windows-2.0.0.zip"
    chmod g+w "$area/approot/updata/brisvane-windows-2.0.0.zip"
  fi
  if [ -n "$signed" ]; then
    cp "$work/publisher.pub" "$area/approot/brisvane-update.pub"
    cp "$work/package.minisig" "$area/approot/updata/brisvane-windows-2.0.0.zip.minisig"
  fi
  cat "$dir/brisvane-windows-2.0.0-$method.zip" >/dev/null
  sync -f "$area"
}

# The agent: the whole run with the program's timings and without its waits, then its phases.
measure_agent() {
  local corpus=$1 method=$2 key=$1/$2 line step ms kib
  reset_app "$corpus" "$method"
  timed "$key/whole" "$update_bench" whole "$area/approot" 2.0.0
  reset_app "$corpus" "$method"
  timed "$key/whole-no-waits" "$update_bench" whole "$area/approot" 2.0.0 --no-waits
  reset_app "$corpus" "$method"
  "$update_bench" phases "$area/approot" 2.0.0 >"$work/phases.txt" || fail "update_bench phases failed"
  while read -r step ms _ kib _; do record "$key/$step" "$ms" "$kib"; done <"$work/phases.txt"
  # The same package signed, for an app root that trusts its publisher's key.
  minisign -S -W -s "$work/publisher.key" -m "$area/$corpus/brisvane-windows-2.0.0-$method.zip" \
    -x "$work/package.minisig" >/dev/null 2>&1 || fail "minisign cannot sign the package"
  reset_app "$corpus" "$method" signed
  timed "$key/signed-whole-no-waits" "$update_bench" whole "$area/approot" 2.0.0 --no-waits
  reset_app "$corpus" "$method" signed
  "$update_bench" phases "$area/approot" 2.0.0 >"$work/phases.txt" || fail "update_bench phases (signed) failed"
  while read -r step ms _ kib _; do record "$key/signed-$step" "$ms" "$kib"; done <"$work/phases.txt"
  # The same signed package, writable by the group: proved and used as a private copy.
  reset_app "$corpus" "$method" signed shared
  timed "$key/shared-whole-no-waits" "$update_bench" whole "$area/approot" 2.0.0 --no-waits
  reset_app "$corpus" "$method" signed shared
  "$update_bench" phases "$area/approot" 2.0.0 >"$work/phases.txt" || fail "update_bench phases (shared) failed"
  while read -r step ms _ kib _; do record "$key/shared-$step" "$ms" "$kib"; done <"$work/phases.txt"
}

# The tools doing the same work in the same order: the sidecar, extraction to staging, the
# proof of staging, the backup, the copy over the app root, the proof in place.
measure_tools() {
  local corpus=$1 method=$2 key=$1/$2 dir=$area/$1
  reset_app "$corpus" "$method"
  timed "$key/t-sidecar" sh -c 'cd "$1" && sha256sum -c --quiet brisvane-windows-2.0.0.zip.sha256' sh "$area/approot/updata"
  mkdir -p "$area/staging"
  if [ "$method" = deflate ]; then
    timed "$key/t-extract" unzip -q "$area/approot/updata/brisvane-windows-2.0.0.zip" -d "$area/staging"
  else
    # UnZip 6.0 cannot read Zstandard entries: tar reads the same tree from a .tar.zst.
    cat "$dir/tree.tar.zst" >/dev/null
    timed "$key/t-extract" tar --zstd -xf "$dir/tree.tar.zst" -C "$area/staging"
  fi
  timed "$key/t-sha256sum" sh -c 'cd "$1" && sha256sum -c --quiet "$2"' sh "$area/staging" "$dir/checklist.sha256"
  timed "$key/t-openssl" sh -c 'cd "$1" && find . -type f -print0 | xargs -0 openssl dgst -sha256' sh "$area/staging"
  timed "$key/t-backup" cp -a "$area/approot" "$area/backup"
  rm -f "$area/staging/update-info.json"
  timed "$key/t-copy" cp -a "$area/staging/." "$area/approot/"
  timed "$key/t-check" sh -c 'cd "$1" && sha256sum -c --quiet "$2"' sh "$area/approot" "$dir/checklist.sha256"
}

# The machine's limits for this corpus's data: decompression of the same tree by the reference
# tools.
measure_limits() {
  local corpus=$1 dir=$area/$1
  cat "$dir/tree.tar.gz" "$dir/tree.tar.zst" >/dev/null
  timed "$corpus/l-pigz" sh -c 'pigz -dc "$1" >/dev/null' sh "$dir/tree.tar.gz"
  timed "$corpus/l-zstd" sh -c 'zstd -dcq "$1" >/dev/null' sh "$dir/tree.tar.zst"
}

# --- the machine's own limits ----------------------------------------------------------------
say "measuring the machine's limits"
openssl_kbps=$(openssl speed -evp sha256 -bytes 1048576 -seconds "$([ "$smoke" = 1 ] && echo 1 || echo 3)" 2>/dev/null |
  awk '/^sha256/ {v = $NF} END {sub(/k$/, "", v); print v}')
disk_mib=$([ "$smoke" = 1 ] && echo 64 || echo 2048)
timed "disk/write" dd if=/dev/zero of="$work/dd.bin" bs=1M count="$disk_mib" status=none
rm -f "$work/dd.bin"
timed "disk/write-sync" dd if=/dev/zero of="$work/dd.bin" bs=1M count="$disk_mib" conv=fdatasync status=none
cat "$work/dd.bin" >/dev/null
timed "disk/read" dd if="$work/dd.bin" of=/dev/null bs=1M status=none
timed "disk/cat" sh -c 'cat "$1" >/dev/null' sh "$work/dd.bin"
for _ in $(seq "$runs"); do
  line=$("$sha256_bench" "$work/dd.bin" 3)
  record "hash/file_sha256" "$(echo "$line" | awk '{printf "%d", $2 * 1000}')" 0
  timed "hash/openssl-dgst" openssl dgst -sha256 "$work/dd.bin"
  timed "hash/sha256sum" sha256sum "$work/dd.bin"
done
rm -f "$work/dd.bin"
# What deleting a file that has reached the disk costs here (online discard makes it slow).
python3 -c 'import os, sys
os.makedirs(sys.argv[1], exist_ok=True)
for i in range(200):
    open(os.path.join(sys.argv[1], "f%d" % i), "wb").write(bytes(16384))' "$work/unlink"
sync -f "$work"
timed "disk/unlink" rm -rf "$work/unlink"

# --- the corpora -----------------------------------------------------------------------------
for corpus in $corpora; do
  use_area "$corpus"
  prepare_corpus "$corpus"
done
# Decompression speed of zstd's own benchmark on the first corpus's data (256 MiB at most).
use_area "${corpora%% *}"
# (head stops reading early, which ends zstd with a broken pipe.)
{ zstd -dcq "$area/${corpora%% *}/tree.tar.zst" | head -c 268435456 >"$work/sample.bin"; } || true
zstd_bench=$(zstd -b3 -i"$([ "$smoke" = 1 ] && echo 1 || echo 3)" "$work/sample.bin" 2>&1 | tr '\r' '\n' | awk '/MB\/s/ {v = $(NF - 1)} END {print v}' || true)
rm -f "$work/sample.bin"
for corpus in $corpora; do
  use_area "$corpus"
  for _ in $(seq "$runs"); do
    measure_limits "$corpus"
    for method in $methods; do
      say "$corpus, $method: agent"
      measure_agent "$corpus" "$method"
      say "$corpus, $method: tools"
      measure_tools "$corpus" "$method"
    done
  done
done
for corpus in $corpora; do use_area "$corpus"; rm -rf "$area/approot" "$area/staging" "$area/backup" "$TMPDIR"; done

# --- the table -------------------------------------------------------------------------------
: >"$work/corpora.txt"
for corpus in $corpora; do
  find "$(area_of "$corpus")/$corpus/tree" -type f -printf '%s\n' |
    awk -v c="$corpus" '{s += $1; n++} END {printf "%s %d %.0f\n", c, n, s}' >>"$work/corpora.txt"
done
openssl_mbps=$(awk -v k="$openssl_kbps" 'BEGIN {printf "%.0f", k * 1000 / 1e6}')
table=$work/table.md
python3 "$root/bench/report.py" "$results" "$work/corpora.txt" $((disk_mib * 1048576)) "$openssl_mbps" \
  "${zstd_bench:--}" >"$table"

# The sections this script does not write (bench/delta.sh's, bench/download.sh's, and the
# signature check's from bench/signature_bench) are kept as they are.
kept=""
[ -f "$output" ] && kept=$(awk '/^## / {on = ($0 == "## Signature check" || $0 == "## Delta packages" ||
  $0 == "## Downloads")} on' "$output")
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/run.sh$([ "$smoke" = 1 ] && echo " --smoke")\` on $(date -u +%Y-%m-%d)."
  echo "Best of $runs runs per step, warm page cache. MB/s is the corpus's payload bytes"
  echo "(10^6) per second; \"vs tools\" is the tools' time over the agent's (above 1 the agent is"
  echo "faster); \"vs limit\" is the agent's throughput as a share of the machine's limit for that"
  echo "work; peak RSS is the agent's own process (for the phases, the peak so far after that"
  echo "phase). \"Without its fixed waits\" is the whole run less its fixed waits (the 450 ms final"
  echo "pause and the health-file poll, shown in their own column), or the same run made with those"
  echo "waits cut to nearly nothing, whichever is shorter: one run on a busy disk can be slow by"
  echo "seconds. The tools' proof step is the faster of \`sha256sum -c\` and \`openssl dgst\`."
  echo
  echo "## Machine"
  echo
  echo "- CPU: $(lscpu | awk -F: '/Model name/ {gsub(/^ +/, "", $2); print $2; exit}'), $(nproc) cores"
  echo "- Memory: $(free -g | awk '/Mem:/ {print $2}') GiB; kernel $(uname -r)"
  echo "- Work folder file system: $(df -T "$work" | awk 'NR == 2 {print $2}') ($(awk -v d="$(df --output=target "$work" | tail -n 1)" '$2 == d {print $4; exit}' /proc/mounts))"
  [ -z "$ram" ] || echo "- The small and smoke corpora run in $ram ($(df -T "$ram" | awk 'NR == 2 {print $2}'))"
  echo "- $(g++ --version | head -n 1); $(openssl version); zstd $(zstd -V | grep -o 'v[0-9.]*' | head -n 1), $(unzip -v | head -n 1 | cut -d' ' -f1-2), $(pigz --version 2>&1)"
  echo
  echo "## Corpora"
  echo
  while read -r corpus files size; do
    echo "- $corpus: $files files, $size bytes;" \
      "Deflate package $(stat -c %s "$(area_of "$corpus")/$corpus/brisvane-windows-2.0.0-deflate.zip") bytes," \
      "Zstandard package $(stat -c %s "$(area_of "$corpus")/$corpus/brisvane-windows-2.0.0-zstd.zip") bytes"
  done <"$work/corpora.txt"
  echo
  echo "## Table"
  echo
  cat "$table"
} >"$output"
[ -z "$kept" ] || printf '\n%s\n' "$kept" >>"$output"
cat "$table"
say "written to $output"
if [ "${BENCH_CLEAN:-0}" = 1 ]; then rm -rf "$work"; fi
