#!/bin/sh
# Runs the C example of docs/integration.md as a real application's launcher through a whole
# update and a rollback with the real agent and packages built by brisvane-pack.
#
# Usage: run_integration_example.sh native|wine|windows EXAMPLE UPDATER PACK [FILE...]
#   EXAMPLE is the built example, UPDATER the agent and PACK brisvane-pack; each FILE (the
#   library's DLL) is shipped beside the example in every version. In the mode "wine" the
#   programs are Windows .exe files and the caller has made the Wine prefix (WINEPREFIX) with
#   the stand-ins for tasklist, taskkill and powershell (tests/wine/run_wine_tests.sh does).
#   In the mode "windows" they are the same files, run on Windows itself from an MSYS2 shell
#   (cygpath turns its paths into Windows paths), with the system's own tools.
# Prints one line per step; exits non-zero on the first failure.
set -eu

[ $# -ge 4 ] || { echo "usage: $0 native|wine|windows EXAMPLE UPDATER PACK [FILE...]" >&2; exit 2; }
mode=$1
example=$2
updater=$3
pack=$4
shift 4
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
  echo "integration example: FAILED: $*" >&2
  exit 1
}

case "$mode" in
  native)
    launcher="example-app"
    agent="brisvane-updater"
    run() { "$@"; }
    host_path() { printf '%s' "$1"; }
    # A finished agent may linger as a zombie until its new parent reaps it.
    agent_running() { [ -d "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
    ;;
  wine)
    launcher="Example App.exe"
    agent="brisvane-updater.exe"
    # shellcheck source=scripts/wine_prefix.sh
    . "$source_dir/scripts/wine_prefix.sh"
    run() { wine "$@"; }
    host_path() { to_windows_path "$1"; }
    agent_running() { wine tasklist /FI "PID eq $1" /FO CSV /NH 2>/dev/null | grep -q "\"$1\""; }
    ;;
  windows)
    launcher="Example App.exe"
    agent="brisvane-updater.exe"
    # The shell runs a program by its own form of the path; the programs get Windows paths.
    run() {
      program=$(cygpath -u "$1")
      shift
      "$program" "$@"
    }
    host_path() { cygpath -w "$1"; }
    # Without MSYS2_ARG_CONV_EXCL the shell would take "/FI" for a path and rewrite it.
    agent_running() { MSYS2_ARG_CONV_EXCL='*' tasklist /FI "PID eq $1" /FO CSV /NH 2>/dev/null | grep -q "\"$1\""; }
    ;;
  *) fail "unknown mode $mode (native, wine or windows)" ;;
esac
for program in "$example" "$updater" "$pack" "$@"; do
  [ -f "$program" ] || fail "$program not found"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
app="$work/Example App"
state="$work/state"
mkdir -p "$state"
BRISVANE_STATE_DIR=$(host_path "$state")
export BRISVANE_STATE_DIR
result="$state/updater/last-result.json"
detail="$state/updater/last-result-detail.json"
build="$state/updater/installed-build.json"

# What every version ships beside the example (the library's DLL).
mkdir -p "$work/shipped"
for file in "$@"; do cp "$file" "$work/shipped/"; done

# lay_out FOLDER VERSION: one version of the application, as its release pipeline makes it.
lay_out() {
  mkdir -p "$1/data"
  cp "$example" "$1/$launcher"
  cp "$updater" "$1/$agent"
  for file in "$work/shipped"/*; do
    [ ! -f "$file" ] || cp "$file" "$1/"
  done
  printf '{\n  "formatVersion": 1,\n  "product": "example-app",\n  "channel": "stable",\n  "arch": "x64",\n  "version": "%s",\n  "entryExe": "%s",\n  "launcherExe": "%s",\n  "updaterExe": "%s"\n}\n' \
    "$2" "$launcher" "$launcher" "$agent" >"$1/app-product.json"
  echo "example data $2" >"$1/data/app.dat"
}

# json_text FILE KEY: the text value of KEY in a record the agent wrote (one key a line).
json_text() {
  sed -n "s/^  \"$2\": \"\\(.*\\)\",\\{0,1\\}\$/\\1/p" "$1" 2>/dev/null
}

# start_example OUTPUT: starts the example as the user does, from another folder, and waits for
# the agent it started; the agent's pid is in the output.
start_example() {
  (cd "$work" && run "$(host_path "$app/$launcher")" >"$1" 2>&1) || fail "the example failed: $(cat "$1")"
  agent_pid=$(tr -d '\r' <"$1" | sed -n 's/^started the update agent (pid \([0-9]*\)); exiting$/\1/p')
  [ -n "$agent_pid" ] || fail "the example did not start the agent: $(cat "$1")"
  # The whole run takes seconds; 240 s is the agent's longest wait (the confirmation).
  tenths=0
  while agent_running "$agent_pid"; do
    [ "$tenths" -lt 3000 ] || fail "the agent (pid $agent_pid) still runs after 300 s"
    sleep 0.5
    tenths=$((tenths + 5))
  done
}

# expect_output FILE TEXT: waits up to 30 s for TEXT in the output of an application the agent
# started (it may still be writing when the agent has finished).
expect_output() {
  tenths=0
  until grep -qF "$2" "$1"; do
    [ "$tenths" -lt 300 ] || fail "no \"$2\" in the application's output: $(cat "$1")"
    sleep 0.2
    tenths=$((tenths + 2))
  done
}

expect_record() {
  value=$(json_text "$1" "$2")
  [ "$value" = "$3" ] || fail "$(basename "$1") has $2 \"$value\", expected \"$3\":
$(cat "$1" 2>/dev/null)
$(cat "$state/updater/portable-updater.log" 2>/dev/null)"
}

# 1. Nothing waits: the example runs as the application and starts no agent.
lay_out "$app" 1.0.0
mkdir -p "$app/updata"
(cd "$work" && run "$(host_path "$app/$launcher")" >"$work/plain.txt" 2>&1) || fail "the example failed: $(cat "$work/plain.txt")"
# Windows programs end their lines with CR LF.
tr -d '\r' <"$work/plain.txt" | grep -qx "running" || fail "the example did not run as the application: $(cat "$work/plain.txt")"
[ ! -e "$result" ] || fail "an agent ran although nothing waited: $(cat "$result")"
echo "integration example: with nothing waiting it runs as the application"

# 2. An update: 2.0.0 waits; the example hands over and exits, the agent installs 2.0.0 and
# starts it, and the example, now the new version, confirms its start.
lay_out "$work/release-2.0.0" 2.0.0
run "$pack" build "$(host_path "$work/release-2.0.0")" --build-id 200 --quiet \
  --output "$(host_path "$app/updata/example-app-2.0.0.zip")" >"$work/pack.txt" 2>&1 ||
  fail "brisvane-pack could not build 2.0.0: $(cat "$work/pack.txt")"
start_example "$work/update.txt"
expect_record "$result" status success
expect_record "$result" version 2.0.0
expect_record "$detail" reason success
expect_record "$build" version 2.0.0
grep -q '"version": "2.0.0"' "$app/app-product.json" || fail "the app root is not at 2.0.0: $(cat "$app/app-product.json")"
[ ! -e "$app/updata/example-app-2.0.0.zip" ] || fail "the installed package is still in updata"
if [ "$mode" = native ]; then
  expect_output "$work/update.txt" "running the new version"
fi
echo "integration example: the update to 2.0.0 was confirmed by the new version"

# 3. A rollback: 3.0.0 lacks the data file, so its start fails; it refuses the start, the agent
# restores 2.0.0 and starts it with --skip-update-once, and it shows what happened.
lay_out "$work/release-3.0.0" 3.0.0
rm "$work/release-3.0.0/data/app.dat"
run "$pack" build "$(host_path "$work/release-3.0.0")" --delete data/app.dat --quiet \
  --output "$(host_path "$app/updata/example-app-3.0.0.zip")" >"$work/pack.txt" 2>&1 ||
  fail "brisvane-pack could not build 3.0.0: $(cat "$work/pack.txt")"
start_example "$work/rollback.txt"
expect_record "$result" status rolled-back
expect_record "$result" version 3.0.0
expect_record "$result" message "更新失败，已经恢复旧版本: cannot open data/app.dat"
expect_record "$detail" reason rolled-back-new-version-failed
expect_record "$detail" detail "cannot open data/app.dat"
expect_record "$build" version 2.0.0
grep -q '"version": "2.0.0"' "$app/app-product.json" || fail "the app root is not back at 2.0.0: $(cat "$app/app-product.json")"
[ -f "$app/data/app.dat" ] || fail "the data file was not restored"
[ -f "$app/updata/example-app-3.0.0.zip.failed" ] || fail "the refused package was not quarantined: $(ls "$app/updata")"
# The agent is a GUI program under Windows: what it starts has no console output to capture.
if [ "$mode" = native ]; then
  expect_output "$work/rollback.txt" "last update: rolled-back 3.0.0: 更新失败，已经恢复旧版本: cannot open data/app.dat"
  expect_output "$work/rollback.txt" "outcome: rolled-back-new-version-failed: cannot open data/app.dat"
fi
echo "integration example: the refused start of 3.0.0 was rolled back to 2.0.0"
echo "integration example: passed ($mode)"
