#!/usr/bin/env bash
# The benchmark of delta packages, side by side with the full package of the same version, on
# the benchmark's app corpus (1 GiB in 2,000 files; bench/release_tree.py "app") as version
# 1.0.0 build 1 and its next version 2.0.0 build 2 (bench/delta_tree.py: a tenth of the files
# changed, half with small scattered edits and half rewritten, five added, five removed):
#   size    the delta package against the best per-file patch of `xdelta3 -9 -e -s` and
#           `zstd -19 --long=31 --patch-from` of every changed file, and against the full package
#   speed   the whole update from the delta package against the whole update from the full one
#           (update_bench whole ... --no-waits on the installed old version), and building
#           each with brisvane-pack
#   memory  the agent's allocated memory during each update: the peak of RssAnon + RssShmem,
#           sampled every 10 ms (bench/peak_memory.py), next to its peak RSS
# Writes the "## Delta packages" section of bench/RESULTS.md and leaves the rest of the file as
# it is.
#
# Usage: bench/delta.sh [--smoke] [--output FILE]
#   --smoke  the tiny corpus of bench/run.sh --smoke, one method, the section written to a file
#            under the work folder (unless --output is given): a check that the harness works.
# Environment: BENCH_BUILD (default build/bench-release), BENCH_DIR (default
# ${TMPDIR:-/tmp}/brisvane-delta-bench, or /dev/shm/brisvane-delta-smoke for the smoke run;
# the trees and the tools' patches are kept there between runs), BENCH_METHODS (default
# "zstd deflate"; the smoke run uses zstd), BENCH_PACK (default the build's brisvane-pack),
# BENCH_CLEAN=1 removes the work folder at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
output=""
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --output) output=${2:?--output needs a file}; shift ;;
    *) echo "usage: bench/delta.sh [--smoke] [--output FILE]" >&2; exit 2 ;;
  esac
  shift
done

build=${BENCH_BUILD:-$root/build/bench-release}
if [ "$smoke" = 1 ]; then
  smoke_dir=${TMPDIR:-/tmp}/brisvane-delta-smoke
  [ -d /dev/shm ] && smoke_dir=/dev/shm/brisvane-delta-smoke
  work=${BENCH_DIR:-$smoke_dir}
  kind=smoke seed=20240604 methods=${BENCH_METHODS:-zstd}
  output=${output:-$work/RESULTS.md}
else
  work=${BENCH_DIR:-${TMPDIR:-/tmp}/brisvane-delta-bench}
  kind=app seed=20240601 methods=${BENCH_METHODS:-zstd deflate}
  output=${output:-$root/bench/RESULTS.md}
fi
jobs=${BRISVANE_JOBS:-2}
began=$(date +%s)
bench_name="delta bench"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

# --- what the harness needs ------------------------------------------------------------------
install_tools xdelta3:xdelta3 zstd:zstd /usr/bin/time:time python3:python3 cmake:cmake ninja:ninja-build
build_targets update_bench brisvane-pack brisvane-sample-app
update_bench=$build/bench/update_bench
pack=${BENCH_PACK:-$build/tools/pack/brisvane-pack}
sample_app=$build/tools/sample_app/brisvane-sample-app
sample_plugin=$build/tools/sample_app/brisvane-sample-plugin.so

mkdir -p "$work"
results=$work/results.txt
: >"$results"
export TMPDIR=$work/tmp
export BRISVANE_STATE_DIR=$work/state

# figure KEY FIELD: the field of KEY's line in the results (timed: bench/common.sh).
figure() { awk -v k="$1" -v f="$2" '$1 == k {v = $f} END {print v}' "$results"; }

# --- the two versions ------------------------------------------------------------------------
# old: the corpus as version 1.0.0 with the sample app as launcher and its plugin beside it; new:
# its next version; changes.txt: what differs. The tools' patches go with them.
prepare_trees() {
  [ -f "$work/ready" ] && cmp -s "$sample_app" "$work/old/Brisvane Windows.exe" &&
    cmp -s "$sample_plugin" "$work/old/$(basename "$sample_plugin")" && return 0
  say "generating the $kind corpus and its next version under $work"
  fresh=1
  rm -rf "$work/old" "$work/new" "$work/ready" "$work/tools.txt"
  python3 "$root/bench/release_tree.py" "$work/old" "$seed" "$kind" 1.0.0
  cp "$sample_app" "$work/old/Brisvane Windows.exe"
  chmod 755 "$work/old/Brisvane Windows.exe"
  cp "$sample_plugin" "$work/old/"
  python3 "$root/bench/delta_tree.py" "$work/old" "$work/new" "$((seed + 1))" 2.0.0 "$work/changes.txt"
  # The check of an updated app root: every file of the new version but the marker, which the
  # agent rewrites.
  (cd "$work/new" && find . -type f ! -name app-product.json -print0 | sort -z | xargs -0 sha256sum) \
    >"$work/checklist.sha256"
  touch "$work/ready"
}

# The best per-file patches of the two tools, one "PATH XDELTA3 ZSTD" line per changed file.
measure_tools() {
  [ -f "$work/tools.txt" ] && return 0
  say "patching the changed files with xdelta3 and zstd"
  local kind path patch=$work/tool.patch
  : >"$work/tools.part"
  while read -r kind path; do
    case $kind in edited | rewritten | marker) ;; *) continue ;; esac
    xdelta3 -9 -e -f -s "$work/old/$path" "$work/new/$path" "$patch" || fail "xdelta3 failed on $path"
    local xdelta
    xdelta=$(stat -c %s "$patch")
    # (zstd's advice on its optimal parser, printed for every such patch, is left out.)
    zstd -q -f -19 --long=31 --patch-from="$work/old/$path" "$work/new/$path" -o "$patch" 2>/dev/null ||
      fail "zstd --patch-from failed on $path"
    echo "$path $xdelta $(stat -c %s "$patch")" >>"$work/tools.part"
  done <"$work/changes.txt"
  rm -f "$patch"
  mv "$work/tools.part" "$work/tools.txt"
}

# Both packages of METHOD, each build timed, from a warm page cache.
build_packages() {
  local method=$1
  cat "$work"/old/*/* "$work"/new/*/* >/dev/null 2>&1 || true
  rm -f "$work/full-$method.zip" "$work/delta-$method.zip"
  timed "$method/build-full" "$pack" build "$work/new" -o "$work/full-$method.zip" --method "$method" \
    --build-id 2 --no-created-at --quiet
  timed "$method/build-delta" "$pack" build "$work/new" -o "$work/delta-$method.zip" --base "$work/old" \
    --base-build-id 1 --method "$method" --build-id 2 --no-created-at --quiet
}

# The installed app at 1.0.0 build 1 with PACKAGE (and its sidecar) in the inbox.
reset_app() {
  local package=$1
  rm -rf "$work/approot" "$BRISVANE_STATE_DIR" "$TMPDIR"
  mkdir -p "$TMPDIR" "$BRISVANE_STATE_DIR"
  cp -a "$work/old" "$work/approot"
  printf '{\n  "buildId": 1,\n  "createdAt": null,\n  "updatedAt": 0,\n  "version": "1.0.0"\n}' \
    >"$BRISVANE_STATE_DIR/installed-build.json"
  mkdir -p "$work/approot/updata"
  ln "$package" "$work/approot/updata/brisvane-windows-2.0.0.zip"
  sed "s/  .*/  brisvane-windows-2.0.0.zip/" "$package.sha256" >"$work/approot/updata/brisvane-windows-2.0.0.zip.sha256"
  cat "$package" "$work"/approot/*/* >/dev/null 2>&1 || true
  sync -f "$work"
}

check_updated() {
  (cd "$work/approot" && sha256sum -c --quiet "$work/checklist.sha256" >/dev/null 2>&1) ||
    fail "the update from $1 did not leave the new version's files"
}

# One update of each package timed, one with its memory sampled, and one phase by phase (with
# the program's own waits: the phases show where the time goes, not the total).
measure_updates() {
  local method=$1 form
  for form in delta full; do
    reset_app "$work/$form-$method.zip"
    timed "$method/update-$form" "$update_bench" whole "$work/approot" 2.0.0 --no-waits
    check_updated "$form-$method.zip"
    reset_app "$work/$form-$method.zip"
    python3 "$root/bench/peak_memory.py" "$work/memory.txt" \
      "$update_bench" whole "$work/approot" 2.0.0 --no-waits >/dev/null || fail "update_bench failed ($form, $method)"
    echo "$method/memory-$form $(cat "$work/memory.txt")" >>"$results"
    reset_app "$work/$form-$method.zip"
    "$update_bench" phases "$work/approot" 2.0.0 >"$work/phases.txt" || fail "update_bench phases failed ($form, $method)"
    while read -r step ms _ kib _; do echo "$method/phase-$form-$step $ms $kib" >>"$results"; done <"$work/phases.txt"
  done
}

fresh=0
prepare_trees
[ -f "$work/tools.txt" ] || fresh=1
measure_tools
for method in $methods; do
  say "$method: building the packages"
  build_packages "$method"
  say "$method: updating"
  measure_updates "$method"
done
rm -rf "$work/approot" "$BRISVANE_STATE_DIR" "$TMPDIR"

# --- the section -----------------------------------------------------------------------------
section=$work/section.md
count() { awk -v k="$1" '$1 == k {n++} END {print n + 0}' "$work/changes.txt"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
secs() { awk -v m="$1" 'BEGIN {printf "%.2f", m / 1000}'; }
took() { awk -v s="$(($(date +%s) - began))" 'BEGIN {if (s < 120) printf "%d s", s; else printf "%d min", (s + 30) / 60}'; }
# met or missed; the smoke run's tiny corpus has no targets.
verdict() {
  [ "$smoke" = 1 ] && { printf 'not judged'; return; }
  awk -v v="$1" -v goal="$2" -v op="$3" 'BEGIN {
  ok = (op == "le") ? v <= goal : v >= goal
  printf "%s", ok ? "met" : "**missed**" }'
}
{
  echo "## Delta packages"
  echo
  echo "Written by \`bench/delta.sh$([ "$smoke" = 1 ] && echo " --smoke")\` on $(date -u +%Y-%m-%d); the run took" \
    "$(took) (the trees and the tools' patches $([ "$fresh" = 1 ] && echo "made in it" || echo "kept from an earlier run"))."
  echo "The old version is the $kind corpus ($(find "$work/old" -type f | wc -l) files," \
    "$(du -sb "$work/old" | cut -f1) bytes) as 1.0.0 build 1; the new one (2.0.0 build 2, written by" \
    "\`bench/delta_tree.py\`) has $(count edited) files with small scattered edits, $(count rewritten) rewritten," \
    "$(count added) added and $(count removed) removed, and the app marker's version raised. The delta package is" \
    "\`brisvane-pack build NEW --base OLD --base-build-id 1 --method M\`; the full package the same" \
    "without \`--base\`. Updates run \`update_bench whole APP 2.0.0 --no-waits\` on the installed old" \
    "version (installed-build.json naming build 1), one timed run and one sampled run each, warm page cache."
  echo "Allocated memory is the peak of RssAnon + RssShmem of the agent's process, read from" \
    "/proc/PID/status every 10 ms by \`bench/peak_memory.py\` (resident memory less file-backed" \
    "pages such as the mapped package and app files); peak RSS is the kernel's ru_maxrss of the same run."
  for method in $methods; do
    echo
    echo "### $method"
    echo
    python3 "$root/bench/delta_sizes.py" "$work/old" "$work/new" "$work/changes.txt" "$work/tools.txt" \
      "$work/delta-$method.zip" "$work/full-$method.zip" >"$work/sizes.txt"
    grep -v '^GOALS ' "$work/sizes.txt"
    read -r _ vs_tools vs_patched vs_full < <(grep '^GOALS ' "$work/sizes.txt")
    ud=$(figure "$method/update-delta" 2) uf=$(figure "$method/update-full" 2)
    bd=$(figure "$method/build-delta" 2) bf=$(figure "$method/build-full" 2)
    speedup=$(awk -v f="$uf" -v d="$ud" 'BEGIN {printf "%.2f", f / d}')
    build_ratio=$(awk -v f="$bf" -v d="$bd" 'BEGIN {printf "%.2f", d / f}')
    echo
    echo "| run | delta s | full s | ratio | goal |"
    echo "|---|---:|---:|---:|---|"
    echo "| whole update without its fixed waits | $(secs "$ud") | $(secs "$uf") | full / delta **${speedup}x** | ≥ 2x: $(verdict "$speedup" 2 ge) |"
    echo "| building the package (brisvane-pack build) | $(secs "$bd") | $(secs "$bf") | delta / full **${build_ratio}x** | ≤ 2x: $(verdict "$build_ratio" 2 le) |"
    echo
    echo "| phase of the update (update_bench phases, the program's waits included) | delta s | full s |"
    echo "|---|---:|---:|"
    for step in selection extraction backup backup-flush apply start cleanup; do
      label=$step
      case $step in
        selection) label="selection (sidecar; for the delta, the proof of its base files in the installed app)" ;;
        extraction) label="extraction and proof (for the delta, patched files rebuilt from the installed app, unchanged ones left in place)" ;;
        backup-flush) label="flush of the backup" ;;
        apply) label="apply, verification and flush of the written files" ;;
        start) label="start and confirmation" ;;
        cleanup) label="removal of the workspace" ;;
      esac
      echo "| $label | $(secs "$(figure "$method/phase-delta-$step" 2)") | $(secs "$(figure "$method/phase-full-$step" 2)") |"
    done
    echo
    echo "| update | allocated memory (peak RssAnon + RssShmem) MiB | peak RSS MiB | samples | goal |"
    echo "|---|---:|---:|---:|---|"
    for form in delta full; do
      read -r _ anon rss _ samples < <(grep "^$method/memory-$form " "$results")
      goal=""
      [ "$form" = delta ] && goal="< 64 MiB: $(verdict "$anon" 65536 le)"
      echo "| $form | $(mib "$anon") | $(mib "$rss") | $samples | $goal |"
    done
    echo
    echo "Goals: the delta package is $(awk -v r="$vs_tools" 'BEGIN {printf "%.2f", r}')x the tools' reference" \
      "(≤ 1.1x: $(verdict "$vs_tools" 1.1 le)); its patches are $(awk -v r="$vs_patched" 'BEGIN {printf "%.2f", r}')x the" \
      "tools' best for the same files (≤ 1.1x: $(verdict "$vs_patched" 1.1 le)); it is" \
      "$(awk -v r="$vs_full" 'BEGIN {printf "%.1f%%", 100 * r}') of the full package (≤ 15%: $(verdict "$vs_full" 0.15 le))."
  done
} >"$section"

replace_section "$output" "$section" "## Delta packages"
cat "$section"
say "written to $output"
if [ "${BENCH_CLEAN:-0}" = 1 ]; then rm -rf "$work"; fi
