#!/bin/sh
# Times file_sha256 (sha256_bench) against `openssl dgst -sha256` and `sha256sum` on one
# 1 GiB file, best of three warm runs each.
# Usage: bench/sha256_bench.sh BUILD_DIR [FILE]
# BUILD_DIR is a build configured with -DBRISVANE_BENCH=ON; FILE defaults to a new 1 GiB file
# of random bytes in the temporary folder, removed afterwards.
set -eu

build=${1:?usage: sha256_bench.sh BUILD_DIR [FILE]}
bench="$build/bench/sha256_bench"
[ -x "$bench" ] || { echo "missing $bench (configure with -DBRISVANE_BENCH=ON)" >&2; exit 2; }

if [ $# -ge 2 ]; then
  file=$2
else
  file="${TMPDIR:-/tmp}/brisvane-sha256-bench.$$"
  trap 'rm -f "$file"' EXIT
  head -c 1073741824 /dev/urandom > "$file"
fi
bytes=$(wc -c < "$file")
cat "$file" > /dev/null  # warm the page cache so every tool reads from memory

# Best wall time in seconds of three runs of the command.
best_of_three() {
  best=""
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  echo "$best"
}

report() {
  awk -v name="$1" -v ns="$2" -v bytes="$bytes" \
    'BEGIN { printf "%-22s %8.3f s %7.2f GB/s\n", name, ns / 1e9, bytes / ns }'
}

report "file_sha256" "$(best_of_three "$bench" "$file" 1)"
report "openssl dgst -sha256" "$(best_of_three openssl dgst -sha256 "$file")"
report "sha256sum" "$(best_of_three sha256sum "$file")"

echo "digests:"
"$bench" "$file" 1 | cut -d' ' -f1
openssl dgst -sha256 -r "$file" | cut -d' ' -f1
sha256sum "$file" | cut -d' ' -f1
