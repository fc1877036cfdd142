#!/bin/sh
# Runs the Windows build under Wine: the unit test binary, then a smoke test of the agent.
#
# Usage: run_wine_tests.sh [BUILD_DIR] [arguments for brisvane_unit_tests.exe...]
#   BUILD_DIR is a Windows build folder (default build-win in the source tree). One temporary
#   Wine prefix serves the whole run (creating one takes about 10 s) and is removed at the end.
#   Without a DISPLAY the script re-runs itself under xvfb-run. Exits non-zero on any failure.
set -eu

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$source_dir/build-win}
if [ $# -gt 0 ]; then shift; fi
build_dir=$(cd "$build_dir" && pwd)

fail() {
  echo "wine tests: $*" >&2
  exit 1
}

for tool in wine wineboot wineserver; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (install wine)"
done
unit_tests="$build_dir/tests/brisvane_unit_tests.exe"
updater="$build_dir/src/brisvane-updater.exe"
[ -f "$unit_tests" ] || fail "$unit_tests not found (build with scripts/build_windows.sh)"
[ -f "$updater" ] || fail "$updater not found (build with scripts/build_windows.sh)"

# The agent's progress window needs a display even when the tests do not look at it.
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null 2>&1 || fail "no DISPLAY and xvfb-run is missing (install xvfb)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$build_dir" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-wine.XXXXXX")
export WINEPREFIX="$work/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No desktop integration (menus, file associations) for a throw-away prefix.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Wine maps drive Z: to the Unix root.
to_windows_path() {
  printf 'Z:%s' "$1" | tr / '\\'
}

now() { date +%s; }

started=$(now)
wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; fail "wineboot could not create the prefix"; }
wineserver -w
# The progress window asks for "Microsoft YaHei UI"; the CJK font stands in for it.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft YaHei UI' /t REG_SZ \
  /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1 || fail "could not set the font substitute in the prefix"
echo "wine tests: prefix ready in $(($(now) - started)) s"

# Wine's tasklist prints nothing, its taskkill lacks /T and it has no PowerShell. Stand-ins
# built with the tests answer as the Windows tools do and record their command lines in
# BRISVANE_STANDIN_LOG; in the system folder the agent's tool search finds them. Wine would
# still run its builtin programs of the same names unless told to load these.
standins="$build_dir/tests/standins"
for tool in tasklist taskkill powershell; do
  [ -f "$standins/$tool.exe" ] || fail "$standins/$tool.exe not found (build the Windows tests)"
  cp "$standins/$tool.exe" "$WINEPREFIX/drive_c/windows/system32/$tool.exe"
done
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;tasklist.exe,taskkill.exe,powershell.exe=n"
BRISVANE_STANDIN_LOG=$(to_windows_path "$work/standin-tools.log")
export BRISVANE_STANDIN_LOG

passed=0
failed=0

started=$(now)
echo "wine tests: running $(basename "$unit_tests")"
if wine "$unit_tests" "$@"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: the unit tests failed under Wine" >&2
fi
echo "wine tests: unit tests took $(($(now) - started)) s"

# Smoke test: started without arguments, the agent logs one fatal line and writes nothing else.
started=$(now)
state="$work/state"
mkdir -p "$state"
log="$state/updater/portable-updater.log"
smoke_error=""
set +e
BRISVANE_STATE_DIR=$(to_windows_path "$state") wine "$updater"
agent_status=$?
set -e
if [ "$agent_status" -ne 0 ]; then
  smoke_error="brisvane-updater.exe exited with $agent_status, expected 0"
elif [ ! -f "$log" ]; then
  smoke_error="no log at $log"
else
  line=$(head -n 1 "$log")
  line_bytes=$(printf '%s\n' "$line" | wc -c)
  if ! printf '%s\n' "$line" | grep -Eq '^\[(0|[1-9][0-9]*)\] \[fatal\] missing --app-dir$'; then
    smoke_error="unexpected log line: $(od -An -c "$log" | head -n 4)"
  elif [ "$(wc -c <"$log")" -ne "$line_bytes" ]; then
    smoke_error="the log is not exactly one line ending in LF: $(od -An -c "$log" | head -n 8)"
  elif [ "$(ls -A "$state/updater")" != "portable-updater.log" ] || [ "$(ls -A "$state")" != "updater" ]; then
    smoke_error="files besides the log were written: $(cd "$state" && find . | sort | tr '\n' ' ')"
  fi
fi
if [ -z "$smoke_error" ]; then
  passed=$((passed + 1))
  echo "wine tests: smoke test passed (log line: $line)"
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: smoke test: $smoke_error" >&2
fi
echo "wine tests: smoke test took $(($(now) - started)) s"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
