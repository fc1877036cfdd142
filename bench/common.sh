# What bench/run.sh, bench/delta.sh and bench/download.sh share: their messages, the tools they
# install, the benchmark build, the timing of one command and the writing of their section. Sourced (bash) after setting `root` (the
# project), `build` (the build folder), `jobs` (build jobs) and `bench_name` (the messages'
# prefix); `timed` also needs `work` (the work folder) and `results` (the figures' file).
# shellcheck shell=bash disable=SC2154

say() { echo "$bench_name: $*" >&2; }
fail() {
  say "$*"
  exit 1
}

# install_tools COMMAND:PACKAGE...: installs with apt-get the package of every command that is
# missing, then the project's own dependencies of the native build.
install_tools() {
  local pair missing=""
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
  done
  if [ -n "$missing" ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    say "installing$missing"
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
  "$root/scripts/install_deps.sh" native
}

# build_targets TARGET...: builds the targets in the benchmark build, a Release build of its own
# when the folder has none yet; an existing build (the test command's) only gains the benchmark
# programs.
build_targets() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISVANE_BENCH=ON -DBRISVANE_TESTS=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null
  elif ! grep -q '^BRISVANE_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -DBRISVANE_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target "$@" >/dev/null || fail "the build failed in $build"
}

# timed KEY COMMAND...: runs the command once, appending "KEY milliseconds peak-KiB" to the
# results. Wall time from the monotonic nanosecond clock; peak memory from /usr/bin/time.
timed() {
  local key=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
    { cat "$work/stderr.txt" >&2; fail "$key failed: $*"; }
  end=$(date +%s%N)
  echo "$key $(((end - start) / 1000000)) $(tail -n 1 "$work/time.txt")" >>"$results"
}

# replace_section OUTPUT SECTION_FILE HEADING: replaces the section of OUTPUT that starts at the
# line HEADING (up to the next "## " heading) with the text of SECTION_FILE, or appends it when
# OUTPUT has none; the rest of the file stays as it is.
replace_section() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
output, section, heading = sys.argv[1], open(sys.argv[2]).read().rstrip("\n") + "\n", sys.argv[3]
lines = open(output).read().splitlines(keepends=True) if os.path.exists(output) else []
start = next((i for i, line in enumerate(lines) if line.rstrip("\n") == heading), None)
if start is None:
    before, after = "".join(lines).rstrip("\n"), ""
    text = (before + "\n\n" if before else "") + section
else:
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    after = "".join(lines[end:])
    text = "".join(lines[:start]) + section + ("\n" + after if after else "")
open(output, "w").write(text)
EOF
}
