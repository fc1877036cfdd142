#!/usr/bin/env bash
# The benchmark of a package download: download_package (the application library's download
# into the inbox; SHA-256 and the signature's BLAKE2b-512 hashed beside the transfer, then the
# proofs, the flush to the disk and the rename) against the curl program fetching the same
# URL, from nginx on loopback, over http and over https (a made-up certificate as CA bundle):
#   speed   MiB/s of each, the median of N runs taken in turn, and their ratio; curl also with
#           `sync FILE` after it, the durability download_package gives its package
#   tail    download_package's time from its last body byte to the placed package, against
#           what hashing the package after the transfer would take (sha256sum, openssl, b2sum)
#   memory  download_package's peak RSS (the kernel's ru_maxrss) and its allocated memory (peak
#           RssAnon + RssShmem, bench/peak_memory.py)
# The package is a file of incompressible bytes signed with a key pair made for the run by the
# project's own signing code (download_bench make). The inbox is in the work folder (on the
# disk) and, for a look without the disk's flush, in /dev/shm.
# Writes the "## Downloads" section of bench/RESULTS.md and leaves the rest of the file as it is.
#
# Usage: bench/download.sh [--smoke] [--output FILE]
#   --smoke  a 4 MiB package, one run of each, the section written to a file under the work
#            folder (unless --output is given): a check that the harness works, no targets.
# Environment: BENCH_BUILD (default build/bench-release), BENCH_DIR (default
# ${TMPDIR:-/tmp}/brisvane-download-bench, or /dev/shm/brisvane-download-smoke for the smoke
# run), BENCH_MIB (default 1024), BENCH_RUNS (default 5), BENCH_CLEAN=1 removes the work folder
# at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
output=""
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --output) output=${2:?--output needs a file}; shift ;;
    *) echo "usage: bench/download.sh [--smoke] [--output FILE]" >&2; exit 2 ;;
  esac
  shift
done

build=${BENCH_BUILD:-$root/build/bench-release}
ram_base=""
[ -d /dev/shm ] && ram_base=/dev/shm
if [ "$smoke" = 1 ]; then
  work=${BENCH_DIR:-${ram_base:-${TMPDIR:-/tmp}}/brisvane-download-smoke}
  mib=4 runs=1
  output=${output:-$work/RESULTS.md}
else
  work=${BENCH_DIR:-${TMPDIR:-/tmp}/brisvane-download-bench}
  mib=${BENCH_MIB:-1024} runs=${BENCH_RUNS:-5}
  output=${output:-$root/bench/RESULTS.md}
fi
jobs=${BRISVANE_JOBS:-2}
began=$(date +%s)
bench_name="download bench"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

# --- what the harness needs ------------------------------------------------------------------
install_tools curl:curl /usr/sbin/nginx:nginx openssl:openssl /usr/bin/time:time python3:python3 \
  b2sum:coreutils cmake:cmake ninja:ninja-build
build_targets download_bench
download_bench=$build/bench/download_bench

mkdir -p "$work/www" "$work/inbox" "$work/nginx/temp"
ram_inbox=""
[ -n "$ram_base" ] && ram_inbox=$ram_base/brisvane-download-inbox-$$
results=$work/results.txt
: >"$results"

# --- the package and its server --------------------------------------------------------------
size=$((mib * 1048576))
package=$work/www/package.zip
if [ ! -f "$work/www/ready" ] || [ "$(stat -c %s "$package")" != "$size" ]; then
  say "making a package of $mib MiB under $work/www"
  rm -f "$work/www/ready"
  "$download_bench" make "$work/www" "$mib" >"$work/www/sha256.txt" || fail "download_bench make failed"
  touch "$work/www/ready"
fi
sha256=$(cat "$work/www/sha256.txt")
key_file=$work/www/publisher.pub

# Ports nobody listens on now (nginx takes them next), as the tests' NginxServer picks them.
read -r http_port https_port < <(python3 -c 'import socket
ports = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); ports.append(s.getsockname()[1]); s.close()
print(*ports)')
n=$work/nginx
# The tests' own nginx set-up: the same configuration, with a certificate made now.
"$root/tests/support/nginx_setup.sh" "$n" "$work/www" "$http_port" "$https_port" ||
  fail "cannot set up nginx"
/usr/sbin/nginx -p "$n/" -e "$n/error.log" -c "$n/nginx.conf" &
nginx_pid=$!
stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  [ -z "$ram_inbox" ] || rm -rf "$ram_inbox"
}
trap stop_nginx EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/sha256.txt" && break
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx ended at start: $(cat "$n/error.log")"
  sleep 0.05
done
http_url=http://127.0.0.1:$http_port/package.zip
https_url=https://127.0.0.1:$https_port/package.zip

# --- the runs --------------------------------------------------------------------------------
# One run of each way to fetch URL into INBOX under KEY: curl -o, curl -o and sync of the file
# (on the disk only), download_package; each starts from an empty inbox with nothing left for
# the disk to write.
measure() {
  local key=$1 url=$2 inbox=$3 ca=${4:-}
  local curl_args=(-s -f -o "$inbox/curl.bin")
  [ -z "$ca" ] || curl_args+=(--cacert "$ca")
  clear_inbox "$inbox"
  timed "$key/curl" curl "${curl_args[@]}" "$url"
  [ "$(stat -c %s "$inbox/curl.bin")" = "$size" ] || fail "curl fetched $(stat -c %s "$inbox/curl.bin") bytes"
  if [ "$inbox" = "$work/inbox" ]; then
    clear_inbox "$inbox"
    # (sync FILE flushes that one file, as download_package flushes its package.)
    timed "$key/curl-sync" sh -c 'file=$1; shift; curl "$@" && sync "$file"' sh "$inbox/curl.bin" \
      "${curl_args[@]}" "$url"
  fi
  clear_inbox "$inbox"
  python3 "$root/bench/peak_memory.py" "$work/memory.txt" "$download_bench" fetch "$url" "$inbox" "$size" \
    "$sha256" "$key_file" ${ca:+"$ca"} >"$work/fetch.txt" || fail "download_package of $url failed"
  local whole tail anon rss ms
  read -r whole tail _ <"$work/fetch.txt"
  read -r anon rss ms _ <"$work/memory.txt"
  echo "$key/package $ms $rss $anon" >>"$results"
  echo "$key/tail $tail 0" >>"$results"
  cmp -s "$package" "$inbox/package.zip" || fail "the downloaded package differs from the served one"
}

clear_inbox() {
  rm -rf "$1"
  mkdir -p "$1"
  sync -f "$1"
}

cat "$package" >/dev/null
for run in $(seq "$runs"); do
  say "run $run of $runs"
  measure http-disk "$http_url" "$work/inbox"
  measure https-disk "$https_url" "$work/inbox" "$n/certificate.pem"
  [ -z "$ram_inbox" ] || measure http-ram "$http_url" "$ram_inbox"
done
clear_inbox "$work/inbox"
# What hashing the package after its transfer would add (warm page cache), and how fast the
# work folder's disk takes a file of the package's size through to the disk.
for _ in $(seq "$runs"); do
  timed disk/write-sync dd if=/dev/zero of="$work/inbox/dd.bin" bs=1M count="$mib" conv=fdatasync status=none
  clear_inbox "$work/inbox"
  timed hash/sha256sum sha256sum "$package"
  timed hash/openssl openssl dgst -sha256 "$package"
  timed hash/b2sum b2sum "$package"
done

# --- the section -----------------------------------------------------------------------------
# median KEY [FIELD]: the median of a key's figures (field 2, milliseconds, unless told).
median() {
  awk -v k="$1" -v f="${2:-2}" '$1 == k {print $f}' "$results" | sort -n |
    awk '{v[NR] = $1}
      END {if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
most() { awk -v k="$1" -v f="${2:-3}" '$1 == k && $f > m {m = $f} END {print m + 0}' "$results"; }
secs() { awk -v v="$1" 'BEGIN {printf "%.2f", v / 1000}'; }
rate() { awk -v v="$1" -v m="$mib" 'BEGIN {printf "%.0f", m / (v / 1000)}'; }
mib() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1024}'; }
# verdict VALUE TARGET le|lt|ge: whether VALUE meets TARGET so.
verdict() {
  awk -v v="$1" -v t="$2" -v o="$3" \
    'BEGIN {print ((o == "le" ? v <= t : o == "lt" ? v < t : v >= t) ? "met" : "not met")}'
}
took() { awk -v s=$(($(date +%s) - began)) 'BEGIN {printf "%d min %d s", s / 60, s % 60}'; }

# The inbox of a key's runs, with its file system.
inbox_of() {
  local folder=$work/inbox
  [ "${1#*-}" = disk ] || folder=$ram_base
  local name="work folder"
  [ "${1#*-}" = disk ] || name=$ram_base
  echo "$name ($(df -T "$folder" | awk 'NR == 2 {print $2}'))"
}

section=$work/section.md
nginx_version=$(/usr/sbin/nginx -v 2>&1 | grep -o '[0-9.]*$')
cpu=$(lscpu | awk -F: '/Model name/ {gsub(/^ +/, "", $2); print $2; exit}')
ram_note=""
[ -z "$ram_inbox" ] || ram_note=" and, where the flush costs nothing, in $ram_base"
{
  echo "## Downloads"
  echo
  echo "Written by \`bench/download.sh$([ "$smoke" = 1 ] && echo " --smoke")\` on $(date -u +%Y-%m-%d);" \
    "the run took $(took)."
  echo "A package of $mib MiB of incompressible bytes, signed (minisign, made by the project's own signing code)," \
    "served"
  echo "by nginx $nginx_version on loopback from the warm page cache; the median of $runs runs of each," \
    "taken in turn, each from"
  echo "an empty inbox with nothing left for the disk to write. download_package is \`bench/download_bench fetch\`:"
  echo "size, SHA-256 and signature proven (the signature fetched from the server too), the package flushed to the disk"
  echo "and renamed into place. Its memory: peak RSS is the kernel's ru_maxrss, allocated the peak of" \
    "RssAnon + RssShmem"
  echo "(\`bench/peak_memory.py\`). The inbox is in the work folder$ram_note."
  echo "Machine: $cpu, $(nproc) cores, shared with other jobs; $(curl --version | head -n 1 | cut -d' ' -f1-2)."
  echo
  echo "| transfer | inbox | program | time s | MiB/s | vs curl -o | vs curl -o, then sync | peak RSS MiB |" \
    "allocated MiB |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
  for key in http-disk https-disk http-ram; do
    [ -n "$(median "$key/curl")" ] || continue
    transfer=${key%%-*} inbox=$(inbox_of "$key")
    curl_ms=$(median "$key/curl")
    echo "| $transfer | $inbox | curl -o | $(secs "$curl_ms") | $(rate "$curl_ms") | | |" \
      "$(mib "$(most "$key/curl")") | |"
    sync_ms=$(median "$key/curl-sync")
    if [ -n "$sync_ms" ]; then
      echo "| $transfer | $inbox | curl -o, then sync FILE | $(secs "$sync_ms") | $(rate "$sync_ms") | | | | |"
    fi
    ms=$(median "$key/package")
    ratio=$(awk -v c="$curl_ms" -v p="$ms" 'BEGIN {printf "%.2f", c / p}')
    sync_ratio=""
    [ -z "$sync_ms" ] || sync_ratio=$(awk -v c="$sync_ms" -v p="$ms" 'BEGIN {printf "%.2fx", c / p}')
    echo "$transfer, $inbox: ${ratio}x ($(verdict "$ratio" 0.9 ge))" >>"$work/ratios.txt"
    echo "| $transfer | $inbox | **download_package** | $(secs "$ms") | $(rate "$ms") | **${ratio}x** | $sync_ratio |" \
      "$(mib "$(most "$key/package")") | $(mib "$(most "$key/package" 4)") |"
  done
  echo
  echo "| transfer | inbox | download_package: last body byte to the placed package, ms" \
    "(median; the flush of the package included) |"
  echo "|---|---|---:|"
  for key in http-disk https-disk http-ram; do
    [ -n "$(median "$key/tail")" ] || continue
    transfer=${key%%-*} inbox=$(inbox_of "$key")
    echo "| $transfer | $inbox | $(awk -v v="$(median "$key/tail")" 'BEGIN {printf "%.1f", v}') |"
  done
  echo
  echo "Hashing the package after the transfer instead would add (median, warm page cache):" \
    "SHA-256 $(secs "$(median hash/openssl)") s (\`openssl dgst -sha256\`; \`sha256sum\`" \
    "$(secs "$(median hash/sha256sum)") s) and BLAKE2b-512 $(secs "$(median hash/b2sum)") s (\`b2sum\`)."
  dd_ms=$(median disk/write-sync)
  echo "The work folder's disk takes $mib MiB through to it (\`dd bs=1M conv=fdatasync\`, median)" \
    "in $(secs "$dd_ms") s," \
    "$(rate "$dd_ms") MiB/s: where that is below the transfer's speed, download_package, which flushes its package" \
    "before placing it, is bound by the disk, and curl -o is not."
  if [ "$smoke" = 0 ]; then
    most_rss=$(awk '$1 ~ /\/package$/ && $3 > m {m = $3} END {print m + 0}' "$results")
    echo
    echo "Goals: download_package at least 0.9x curl -o ($(paste -sd';' "$work/ratios.txt" | sed 's/;/; /g'));" \
      "peak RSS under 16 MiB (highest here $(mib "$most_rss") MiB: $(verdict "$most_rss" 16384 lt))."
  fi
} >"$section"
rm -f "$work/ratios.txt"

replace_section "$output" "$section" "## Downloads"
cat "$section"
say "written to $output"
if [ "${BENCH_CLEAN:-0}" = 1 ]; then rm -rf "$work"; fi
