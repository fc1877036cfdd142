#!/bin/sh
# Runs the Windows build under Wine: the unit test binary, then smoke tests of the agent (its
# start without arguments, and a whole update of the sample app that keeps running), the C
# example of docs/integration.md through an update and a rollback, the kit's application
# library (tests/kit/check_windows_kit.sh) and the progress window.
#
# Usage: run_wine_tests.sh [BUILD_DIR] [arguments for brisvane_unit_tests.exe...]
#   BUILD_DIR is a Windows build folder (default build-win in the source tree). Without
#   arguments for the test binary, BRISVANE_WINE_SHARDS=2 runs its tests in two processes at
#   once (default 1: one process, which has proved the steadier under a loaded machine). One temporary
#   Wine prefix serves the whole run (creating one takes about 10 s) and is removed at the end.
#   Without a DISPLAY the script re-runs itself under xvfb-run. Exits non-zero on any failure.
#   BRISVANE_PROBE_MIB sets the size of the large file in the window's load test (default 512).
#   BRISVANE_WINE_UNIT_ONLY=1 stops after the unit tests.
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

# shellcheck source=scripts/wine_prefix.sh
. "$source_dir/scripts/wine_prefix.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-wine.XXXXXX")
nginx_pid=""
# Ends the download tests' nginx (started below), if it runs.
stop_web_server() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  stop_web_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s; }

started=$(now)
make_wine_prefix "$work"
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

# The download tests' nginx (tests/support/web_server.h). It is a Linux program, which a
# Windows test cannot start reliably, so it runs here for the whole run, set up by the same
# script as the native tests' (tests/support/nginx_setup.sh); the Windows tests find it through
# BRISVANE_TEST_NGINX_* and each serves its files from a folder of its own in its root.
# Without nginx, openssl or python3 those tests skip, as they do natively without nginx.
start_web_server() {
  web="$work/web"
  for tool in /usr/sbin/nginx openssl python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "wine tests: $tool is missing; the download tests will skip"
      return 0
    fi
  done
  # Two ports nobody listens on now (nginx takes them next).
  ports=$(python3 -c 'import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')
  http_port=${ports% *}
  https_port=${ports#* }
  sh "$source_dir/tests/support/nginx_setup.sh" "$web" "$web/www" "$http_port" "$https_port" ||
    fail "tests/support/nginx_setup.sh could not set up nginx"
  /usr/sbin/nginx -p "$web/" -e "$web/error.log" -c "$web/nginx.conf" &
  nginx_pid=$!
  # Up when both ports take connections, within 10 s.
  if ! python3 -c 'import socket, sys, time
end = time.monotonic() + 10
while time.monotonic() < end:
    try:
        for port in sys.argv[1:]: socket.create_connection(("127.0.0.1", int(port)), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.02)
sys.exit(1)' "$http_port" "$https_port"; then
    cat "$web/error.log" >&2 2>/dev/null || true
    fail "nginx did not come up on ports $http_port and $https_port"
  fi
  BRISVANE_TEST_NGINX_HTTP_PORT=$http_port
  BRISVANE_TEST_NGINX_HTTPS_PORT=$https_port
  BRISVANE_TEST_NGINX_ROOT=$(to_windows_path "$web/www")
  BRISVANE_TEST_NGINX_CERTIFICATE=$(to_windows_path "$web/certificate.pem")
  export BRISVANE_TEST_NGINX_HTTP_PORT BRISVANE_TEST_NGINX_HTTPS_PORT BRISVANE_TEST_NGINX_ROOT \
    BRISVANE_TEST_NGINX_CERTIFICATE
  echo "wine tests: nginx for the download tests on ports $http_port (http) and $https_port (https)"
}
start_web_server

passed=0
failed=0

# The whole unit test run goes in two processes at once, each with half of the tests (gtest's
# sharding) and its own stand-in log, as the tests that read that log expect only their own
# process's tool runs there. Each shard's output is kept and shown once both have ended. A test
# that changes what every process of the prefix sees (the user's persistent environment in the
# registry) is left out of the shards and runs alone afterwards. With arguments for the test
# binary, those arguments decide and one process runs them.
serial_tests="StateDirTest.ExpandableRegistryValueIsExpanded"
shard_count=${BRISVANE_WINE_SHARDS:-1}

# run_unit_tests LOG_NAME ARGUMENTS...: runs the unit tests with a stand-in log of their own.
run_unit_tests() {
  standin_log=$(to_windows_path "$work/standin-$1.log")
  shift
  BRISVANE_STANDIN_LOG=$standin_log wine "$unit_tests" "$@"
}

started=$(now)
unit_failed=""
if [ $# -gt 0 ] || [ "$shard_count" -le 1 ]; then
  echo "wine tests: running $(basename "$unit_tests") $*"
  run_unit_tests unit "$@" || unit_failed="yes"
else
  echo "wine tests: running $(basename "$unit_tests") in $shard_count shards, then $serial_tests alone"
  shard_pids=""
  shard=0
  while [ "$shard" -lt "$shard_count" ]; do
    (
      export GTEST_TOTAL_SHARDS="$shard_count" GTEST_SHARD_INDEX="$shard"
      run_unit_tests "shard-$shard" --gtest_filter="-$serial_tests"
    ) >"$work/unit-shard-$shard.txt" 2>&1 &
    shard_pids="$shard_pids $!"
    shard=$((shard + 1))
  done
  shard=0
  for pid in $shard_pids; do
    shard_status=0
    wait "$pid" || shard_status=$?
    echo "wine tests: unit test shard $((shard + 1)) of $shard_count (exit status $shard_status):"
    cat "$work/unit-shard-$shard.txt"
    [ "$shard_status" -eq 0 ] || unit_failed="$unit_failed, shard $((shard + 1)) of $shard_count"
    shard=$((shard + 1))
  done
  run_unit_tests serial --gtest_filter="$serial_tests" || unit_failed="$unit_failed, the tests run alone"
fi
if [ -z "$unit_failed" ]; then
  passed=$((passed + 1))
elif [ "$unit_failed" = yes ]; then
  failed=$((failed + 1))
  echo "wine tests: FAILED: the unit tests failed under Wine" >&2
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: the unit tests failed under Wine (${unit_failed#, })" >&2
fi
echo "wine tests: unit tests took $(($(now) - started)) s"
stop_web_server
if [ -n "${BRISVANE_WINE_UNIT_ONLY:-}" ]; then
  echo "wine: $passed passed, $failed failed (unit tests only: BRISVANE_WINE_UNIT_ONLY is set)"
  [ "$failed" -eq 0 ]
  exit
fi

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

# Smoke test of a real update with the .exe files: an app root at 1.0.0 whose launcher is the
# sample app, with its plugin DLL and its data file, receives a 2.0.0 package built with
# brisvane-pack.exe and is started as a user starts it. The app hands over to the agent and
# exits; the agent installs 2.0.0 and starts it; the new version confirms and runs on with its
# DLL loaded and its data file open, as every real app does. The agent must end with "success"
# while that version still runs, so an app that exits at once cannot make this pass.
started=$(now)
update="$work/update"
app="$update/Brisvane Windows"
release="$update/release-2.0.0"
pack="$build_dir/tools/pack/brisvane-pack.exe"
sample_app="$build_dir/tools/sample_app/brisvane-sample-app.exe"
sample_plugin="$build_dir/tools/sample_app/brisvane-sample-plugin.dll"
update_error=""

# windows_pid_running PID: whether the Windows process PID runs (the tasklist stand-in).
windows_pid_running() {
  wine tasklist /FI "PID eq $1" /FO CSV /NH 2>/dev/null | grep -q "\"$1\""
}

# lay_out_version FOLDER VERSION: the files every version of the app carries.
lay_out_version() {
  mkdir -p "$1"
  cp "$sample_app" "$1/Brisvane Windows.exe"
  cp "$sample_plugin" "$1/"
  cp "$updater" "$1/brisvane-updater.exe"
  printf '{\n  "formatVersion": 1,\n  "product": "brisvane-windows",\n  "channel": "stable",\n  "arch": "x64",\n  "version": "%s",\n  "entryExe": "Brisvane Windows.exe",\n  "launcherExe": "Brisvane Windows.exe",\n  "updaterExe": "brisvane-updater.exe"\n}\n' \
    "$2" >"$1/app-product.json"
  echo "Brisvane Windows $2" >"$1/readme.txt"
}

# new_version_pid STATE_DIR: the pid of the 2.0.0 that reported healthy, from the sample app's
# log in the state folder; empty when none did.
new_version_pid() {
  sed -n 's/.*new version 2\.0\.0 (pid \([0-9]*\)) reported healthy.*/\1/p' "$1/sample-app.log" 2>/dev/null | tail -n 1
}

for program in "$pack" "$sample_app" "$sample_plugin"; do
  [ -f "$program" ] || update_error="$program not found (build the Windows programs)"
done
if [ -z "$update_error" ]; then
  lay_out_version "$app" 1.0.0
  echo "sample app data" >"$app/sample-app.dat"
  mkdir -p "$app/updata" "$update/state"
  lay_out_version "$release" 2.0.0
  if ! wine "$pack" build "$(to_windows_path "$release")" --output \
    "$(to_windows_path "$app/updata/brisvane-windows-2.0.0.zip")" --build-id 200 --quiet >"$update/pack.txt" 2>&1; then
    update_error="brisvane-pack.exe could not build the package: $(cat "$update/pack.txt")"
  fi
fi
if [ -z "$update_error" ]; then
  BRISVANE_STATE_DIR=$(to_windows_path "$update/state")
  export BRISVANE_STATE_DIR
  # Into a file, not a pipe: the agent inherits the app's output and would hold a pipe open.
  (cd "$app" && wine "$(to_windows_path "$app/Brisvane Windows.exe")" >"$update/app-start.txt" 2>&1) || true
  agent_pid=$(sed -n 's/.*started the update agent (pid \([0-9]*\)).*/\1/p' "$update/app-start.txt")
  if [ -z "$agent_pid" ]; then
    update_error="the app did not start the agent: $(cat "$update/app-start.txt")"
  else
    # The agent's whole run, with the program's own waits, takes seconds; 240 s is its
    # longest wait (the health confirmation).
    tenths=0
    while windows_pid_running "$agent_pid" && [ "$tenths" -lt 3000 ]; do
      sleep 0.5
      tenths=$((tenths + 5))
    done
    result="$update/state/updater/last-result.json"
    status=$(sed -n 's/.*"status": *"\([^"]*\)".*/\1/p' "$result" 2>/dev/null || true)
    new_pid=$(new_version_pid "$update/state")
    if windows_pid_running "$agent_pid"; then
      update_error="the agent (pid $agent_pid) still runs after 300 s"
    elif [ "$status" != success ]; then
      update_error="the update ended with \"$status\", expected \"success\": $(cat "$result" 2>/dev/null)
$(cat "$update/state/updater/portable-updater.log" 2>/dev/null)"
    elif ! grep -q '"version": "2.0.0"' "$app/app-product.json"; then
      update_error="app-product.json does not name 2.0.0 after the update"
    elif [ -z "$new_pid" ]; then
      update_error="the new version noted no healthy start: $(cat "$update/state/sample-app.log" 2>/dev/null)"
    elif ! windows_pid_running "$new_pid" || grep -q "pid $new_pid exits" "$update/state/sample-app.log"; then
      update_error="the new version (pid $new_pid) no longer runs after the agent finished; it should run on"
    fi
    # The new version runs on for a while; it is stopped here, with whatever else still runs
    # from the app root, so that it neither outlives the test nor holds its files.
    if [ -n "$new_pid" ]; then
      wine taskkill /PID "$new_pid" /T /F >/dev/null 2>&1 || true
    fi
  fi
  unset BRISVANE_STATE_DIR
fi
if [ -z "$update_error" ]; then
  passed=$((passed + 1))
  echo "wine tests: update smoke test passed (the new version, pid $new_pid, ran on after \"success\")"
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: update smoke test: $update_error" >&2
fi
echo "wine tests: update smoke test took $(($(now) - started)) s"

# The C example of docs/integration.md, linked against brisvane-app.dll, as the launcher of an
# app root through an update and a rollback (tests/kit/run_integration_example.sh). Built only
# once the application library is part of the tree; until then there is nothing to run.
started=$(now)
example="$build_dir/tests/kit/brisvane-integration-example-dll.exe"
app_dll=$(find "$build_dir" -name brisvane-app.dll -type f ! -path '*/CMakeFiles/*' | head -n 1)
if [ ! -f "$example" ]; then
  echo "wine tests: integration example not built (no application DLL in this tree); skipped"
elif [ -z "$app_dll" ]; then
  failed=$((failed + 1))
  echo "wine tests: FAILED: integration example: brisvane-app.dll not found in $build_dir" >&2
elif sh "$source_dir/tests/kit/run_integration_example.sh" wine "$example" "$updater" \
  "$build_dir/tools/pack/brisvane-pack.exe" "$app_dll"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: integration example" >&2
fi
echo "wine tests: integration example took $(($(now) - started)) s"

# The application library of the kit (tests/kit/check_windows_kit.sh): only brisvane_* shown
# by the static library and the DLL, each linked beside an application's own copies of what it
# holds, and brisvane-app.lib linked as MSVC links it.
started=$(now)
if [ ! -d "$build_dir/kit/lib" ]; then
  failed=$((failed + 1))
  echo "wine tests: FAILED: kit library: no kit/ in $build_dir" >&2
elif sh "$source_dir/tests/kit/check_windows_kit.sh" "$build_dir" "$work/kit"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: kit library" >&2
fi
echo "wine tests: kit library took $(($(now) - started)) s"

# Progress window, pixel by pixel: window_shot.exe opens the window through the agent's own
# code at 62 % and sends it close requests; while it holds the window, the screen is taken
# with ImageMagick's import and check_window_pixels.py checks the window's pixels and keeps
# its picture in test-artifacts. Once at 96 DPI, then at 120 DPI (the prefix's LogPixels is
# the system DPI that the window scales with), which is set back to 96 afterwards.
started=$(now)
window_shot="$build_dir/tests/window_shot.exe"
artifacts="$build_dir/test-artifacts"
window_pictures=""
shot_window() {
  dpi=$1
  ready="$work/window-ready-$dpi"
  done_file="$work/window-done-$dpi"
  screen="$work/window-screen-$dpi.ppm"
  picture="$artifacts/progress-window-${dpi}dpi.png"
  rm -f "$picture"
  wine "$window_shot" "$(to_windows_path "$ready")" "$(to_windows_path "$done_file")" &
  shot_pid=$!
  tenths=0
  while [ ! -f "$ready" ]; do
    if ! kill -0 "$shot_pid" 2>/dev/null || [ "$tenths" -ge 300 ]; then
      touch "$done_file"
      wait "$shot_pid" || true
      echo "wine tests: window_shot.exe showed no window at $dpi DPI within 30 s" >&2
      return 1
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  shot_status=0
  import -window root -depth 8 "ppm:$screen" || shot_status=$?
  touch "$done_file"
  wait "$shot_pid" || { echo "wine tests: window_shot.exe failed at $dpi DPI" >&2; return 1; }
  [ "$shot_status" -eq 0 ] || { echo "wine tests: import could not take the screen at $dpi DPI" >&2; return 1; }
  check_status=0
  python3 "$source_dir/tests/wine/check_window_pixels.py" "$dpi" "$ready" "$screen" "$picture" >&2 ||
    check_status=$?
  [ -f "$picture" ] && window_pictures="$window_pictures $picture"
  return "$check_status"
}
if [ ! -f "$window_shot" ]; then
  failed=$((failed + 1))
  echo "wine tests: FAILED: $window_shot not found (build the Windows tests)" >&2
elif ! command -v import >/dev/null 2>&1 || ! command -v python3 >/dev/null 2>&1; then
  failed=$((failed + 1))
  echo "wine tests: FAILED: the window test needs import (install imagemagick) and python3" >&2
else
  mkdir -p "$artifacts"
  for dpi in 96 120; do
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
      fail "could not set the prefix's DPI to $dpi"
    if shot_window "$dpi"; then
      passed=$((passed + 1))
      echo "wine tests: progress window at $dpi DPI passed"
    else
      failed=$((failed + 1))
      echo "wine tests: FAILED: progress window at $dpi DPI" >&2
    fi
  done
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 ||
    fail "could not set the prefix's DPI back to 96"
fi
echo "wine tests: window test took $(($(now) - started)) s"
[ -z "$window_pictures" ] || echo "wine tests: window screenshots:$window_pictures"

# The window under load: a whole update of an app root whose package carries two large stored
# files, while window_probe.exe sends the progress window a message every 100 ms and times
# each answer. Windows marks a window that leaves a message unanswered for 5 s as not
# responding and offers to end the agent half-way; the step fails when any wait reaches 1 s.
# The verification of the installed files checks the even places of the inventory on the
# agent's own thread and the odd ones on a second: payload.bin (a quarter of
# BRISVANE_PROBE_MIB MiB) sits at an even place and payload2.bin (BRISVANE_PROBE_MIB MiB,
# default 512) at the next, odd one, so the agent's thread is done with its share long before
# the second thread and waits for it. The places are read back from the package's manifest.
# The installed app holds files of the same sizes, so the backup and the rollback-ready
# flushes copy and write as much as the apply.
started=$(now)
window_probe="$build_dir/tests/window_probe.exe"
probe_mib=${BRISVANE_PROBE_MIB:-512}
case "$probe_mib" in '' | *[!0-9]* | 0*) fail "BRISVANE_PROBE_MIB must be a positive whole number of MiB" ;; esac
probe_limit_ms=1000
probe_update() {
  probe_root="$work/probe"
  probe_app="$probe_root/Brisvane Windows"
  probe_release="$probe_root/release"
  probe_state="$probe_root/state"
  lay_out_version "$probe_app" 1.0.0
  lay_out_version "$probe_release" 2.0.0
  mkdir -p "$probe_app/updata" "$probe_state"
  head -c $((probe_mib * 262144)) /dev/urandom >"$probe_release/payload.bin"
  head -c $((probe_mib * 1048576)) /dev/urandom >"$probe_release/payload2.bin"
  # The installed version's files differ from the new ones in their first block only.
  for payload in payload.bin payload2.bin; do
    cp "$probe_release/$payload" "$probe_app/$payload"
    head -c 4096 /dev/zero | dd of="$probe_app/$payload" conv=notrunc status=none
  done
  probe_package="$probe_app/updata/brisvane-windows-2.0.0.zip"
  wine "$pack" build "$(to_windows_path "$probe_release")" --method store --quiet \
    --output "$(to_windows_path "$probe_package")" ||
    { echo "wine tests: brisvane-pack.exe could not build the large package" >&2; return 1; }
  rm -rf "$probe_release"
  probe_places=$(python3 -c '
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as package:
    files = [entry["path"] for entry in json.loads(package.read("update-info.json"))["files"]]
print(files.index("payload.bin"), files.index("payload2.bin"))
' "$probe_package") || { echo "wine tests: the large package's manifest could not be read" >&2; return 1; }
  even_place=${probe_places% *}
  odd_place=${probe_places#* }
  if [ $((even_place % 2)) -ne 0 ] || [ $((odd_place % 2)) -ne 1 ]; then
    echo "wine tests: payload.bin and payload2.bin sit at places $even_place and $odd_place of the inventory, not at an even and an odd one" >&2
    return 1
  fi
  echo "wine tests: payload.bin at place $even_place, payload2.bin at place $odd_place of the inventory"
  probe_record="$probe_state/updater/last-result.json"
  wine "$window_probe" "$(to_windows_path "$probe_record")" "$probe_limit_ms" >"$probe_root/probe.txt" &
  probe_pid=$!
  probe_agent_status=0
  BRISVANE_STATE_DIR=$(to_windows_path "$probe_state") \
    wine "$probe_app/brisvane-updater.exe" --app-dir "$(to_windows_path "$probe_app")" || probe_agent_status=$?
  probe_status=0
  wait "$probe_pid" || probe_status=$?
  cat "$probe_root/probe.txt"
  probe_result=$(sed -n 's/.*"status": *"\([^"]*\)".*/\1/p' "$probe_record" 2>/dev/null || true)
  [ "$probe_result" = success ] || cat "$probe_state/updater/portable-updater.log" 2>/dev/null || true
  # The new version runs on after its confirmation, as a real app does; it goes here.
  probe_new_pid=$(new_version_pid "$probe_state")
  if [ -n "$probe_new_pid" ]; then
    wine taskkill /PID "$probe_new_pid" /T /F >/dev/null 2>&1 || true
  fi
  rm -rf "$probe_root"
  [ "$probe_agent_status" -eq 0 ] || { echo "wine tests: the agent exited with $probe_agent_status" >&2; return 1; }
  [ "$probe_result" = success ] || { echo "wine tests: the update ended as \"$probe_result\", not success" >&2; return 1; }
  case "$probe_status" in
    0) return 0 ;;
    1) echo "wine tests: the progress window left a message unanswered for ${probe_limit_ms} ms or more" >&2 ;;
    *) echo "wine tests: window_probe.exe failed" >&2 ;;
  esac
  return 1
}
if [ ! -f "$window_probe" ] || [ ! -f "$pack" ] || [ ! -f "$sample_app" ]; then
  failed=$((failed + 1))
  echo "wine tests: FAILED: window_probe.exe, brisvane-pack.exe or brisvane-sample-app.exe not found (build the Windows tests)" >&2
elif probe_update; then
  passed=$((passed + 1))
  echo "wine tests: progress window under a ${probe_mib} MiB update passed"
else
  failed=$((failed + 1))
  echo "wine tests: FAILED: progress window under a ${probe_mib} MiB update" >&2
fi
echo "wine tests: window load test took $(($(now) - started)) s"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
