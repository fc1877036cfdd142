#!/bin/sh
# The main job with the Windows programs: the same real update as scripts/demo.sh, run under
# Wine on a virtual display. A demo app root at version 1.0.0 (brisvane-sample-app.exe as its
# launcher with brisvane-sample-plugin.dll, brisvane-updater.exe beside it) receives a 2.0.0
# package built with brisvane-pack.exe; the app is started as a user would start it and hands
# over to the agent. The new version runs on after its confirmation, as an installed app does.
# The script follows the outcome record and keeps screenshots of the agent's progress window.
#
# Usage: scripts/demo.sh --windows [--rollback] [--keep]   (or scripts/demo_windows.sh ...)
#   --rollback  the new version reports a failed start: the agent restores 1.0.0 and restarts it.
#   --keep      leaves the demo folder (with the screenshots) in place; otherwise the
#               screenshots are copied to build-demo-windows/screenshots and the folder removed.
#   BRISVANE_JOBS sets the parallel build jobs (default 2); the build goes to build-demo-windows.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo-windows"
keep=no
rollback=no
for arg in "$@"; do
  case "$arg" in
    --windows) ;;
    --keep) keep=yes ;;
    --rollback) rollback=yes ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done

# shellcheck source=scripts/demo_common.sh
. "$root/scripts/demo_common.sh"

agent="$build/src/brisvane-updater.exe"
pack="$build/tools/pack/brisvane-pack.exe"
sample="$build/tools/sample_app/brisvane-sample-app.exe"
plugin="$build/tools/sample_app/brisvane-sample-plugin.dll"

# The first pass installs and builds, then runs the script again on a display of its own: a
# virtual screen of a known size, so the progress window sits at a known place on it.
if [ -z "${BRISVANE_DEMO_ON_XVFB:-}" ]; then
  step "Installing what the Windows build, Wine and the screenshots need (only what is missing)"
  "$root/scripts/install_deps.sh" all

  step "Building brisvane-updater.exe, brisvane-pack.exe and brisvane-sample-app.exe in build-demo-windows"
  mkdir -p "$build"
  # A Windows build of the whole tree may already hold the bzip2, zstd and libsodium sources
  # and the built libsodium (the same bytes in any build folder); without them the configure
  # step fetches and builds them.
  if [ ! -d "$build/third_party_sources" ] && [ -d "$root/build/windows/third_party_sources" ]; then
    cp -R "$root/build/windows/third_party_sources" "$build/third_party_sources"
  fi
  if [ ! -d "$build/third_party/libsodium" ] && [ -f "$root/build/windows/third_party/libsodium/lib/libsodium.a" ]; then
    mkdir -p "$build/third_party"
    cp -R "$root/build/windows/third_party/libsodium" "$build/third_party/libsodium"
  fi
  "$root/scripts/build_windows.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF
  for program in "$agent" "$pack" "$sample" "$plugin"; do
    [ -f "$program" ] || fail "$program was not built"
  done
  export BRISVANE_DEMO_ON_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-demo-windows.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-demo-wine.XXXXXX")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
  if [ "$keep" = no ]; then rm -rf "$demo"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=scripts/wine_prefix.sh
. "$root/scripts/wine_prefix.sh"

app="$demo/Brisvane Windows"
release="$demo/release-2.0.0"
shots="$demo/screenshots"

# app_running PID: whether the Windows process PID of the app still runs. Wine's tasklist
# prints nothing, but each Windows process is a Linux process whose command line Wine sets to
# the Windows one (the program's path, quoted when it holds spaces); the app's own note of its
# exit is the other sign.
app_running() {
  ! grep -q "^\[[0-9]*\] pid $1 exits" "$demo/state/sample-app.log" 2>/dev/null &&
    pgrep -f 'Brisvane Windows\.exe"? --skip-update-once' >/dev/null
}
BRISVANE_STATE_DIR=$(to_windows_path "$demo/state")
export BRISVANE_STATE_DIR
state="$demo/state/updater"

step "Preparing a Wine prefix in $work"
make_wine_prefix "$work"
echo "  Wine's tasklist prints nothing, so the agent takes the app's pid as already gone and does"
echo "  not wait; Wine has no PowerShell, so the agent's sweep for leftover processes ends at once."
echo "  The demo needs neither: it runs with Wine's own tools, without test stand-ins."

lay_out_installed_app

step "Building the 2.0.0 package with brisvane-pack.exe into the app's updata folder"
lay_out_release
package="$app/updata/brisvane-windows-2.0.0.zip"
wine "$pack" build "$(to_windows_path "$release")" --output "$(to_windows_path "$package")" \
  --build-id 200 --preserve data --delete plugins/legacy.dll || fail "brisvane-pack.exe could not build the package"

step "Checking the package against the installed app, as the agent will"
wine "$pack" verify "$(to_windows_path "$package")" --app-dir "$(to_windows_path "$app")" ||
  fail "brisvane-pack.exe rejected the package"

step "Starting the app as a user would, and following the update through last-result.json"
# The agent's pid is a Windows pid, which Linux cannot watch: the follower prints each new
# outcome record (status, progress, message) and stops once the record has reached its final
# stage and stayed there for 2 s (or after 600 s).
python3 - "$state/last-result.json" "$demo/follow.ready" >"$demo/follow.txt" <<'PY' &
import json, sys, time
path, ready = sys.argv[1], sys.argv[2]
final = {"success", "rolled-back", "failed"}
seen, changed, start = None, time.monotonic(), time.monotonic()
while time.monotonic() - start < 600:
    try:
        with open(path, encoding="utf-8") as file:
            record = json.load(file)
        key = (record["transactionId"], record["status"], record["progress"], record["message"])
        if key != seen:
            seen, changed = key, time.monotonic()
            print(f"  {changed - start:6.2f} s  {record['status']:<12} {record['progress']:>3}%  {record['message']}", flush=True)
    except (OSError, ValueError, KeyError):
        pass
    open(ready, "w").close()
    if seen is not None and seen[1] in final and time.monotonic() - changed >= 2:
        print(f"  the record stayed at {seen[1]} for 2 s; the update took {changed - start:.1f} s")
        sys.exit(0)
    time.sleep(0.002)
sys.exit(1)
PY
follower=$!

# The shooter takes the screen about every 0.3 s until told to stop, crops it to the centred
# 520x190 rectangle where the progress window opens, and keeps the frames that show the
# window (mostly its background colour) and differ from the last one kept.
mkdir -p "$shots"
python3 - "$shots" "$demo/shots.stop" >"$demo/shots.txt" <<'PY' &
import os, subprocess, sys, time
folder, stop = sys.argv[1], sys.argv[2]
width, height = 520, 190
crop = f"{width}x{height}+{(1280 - width) // 2}+{(1024 - height) // 2}"
background = bytes((0xF8, 0xFA, 0xFC))
last, kept, start = None, 0, time.monotonic()
while not os.path.exists(stop) and time.monotonic() - start < 660:
    taken = time.monotonic()
    try:
        frame = subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", "-depth", "8", "ppm:-"],
                               capture_output=True, timeout=10).stdout
    except subprocess.TimeoutExpired:
        frame = b""
    pixels = frame[-width * height * 3:] if len(frame) >= width * height * 3 else b""
    shown = pixels and sum(pixels[i:i + 3] == background for i in range(0, len(pixels), 3)) > width * height // 3
    if shown and pixels != last:
        last, kept = pixels, kept + 1
        name = os.path.join(folder, f"progress-{kept:02d}.png")
        subprocess.run(["convert", "ppm:-", name], input=frame, check=False)
        print(f"  {name}  (at {taken - start:.1f} s)", flush=True)
    time.sleep(max(0.0, 0.3 - (time.monotonic() - taken)))
PY
shooter=$!
while [ ! -e "$demo/follow.ready" ]; do sleep 0.05; done

# Into a file, not a pipe: the agent inherits the app's output and keeps a pipe open until
# it has finished, while the app itself exits at once.
(cd "$app" && wine "$(to_windows_path "$app/Brisvane Windows.exe")" >"$demo/app-start.txt") ||
  fail "the app failed to start"
cat "$demo/app-start.txt"
grep -q "started the update agent" "$demo/app-start.txt" || fail "the app did not start the update agent"
follow_status=0
wait "$follower" || follow_status=$?
# A moment more, so the window's closing is seen too. The new version (or the restored app)
# runs on as an installed app does; the clean-up ends it with the Wine session.
sleep 1
touch "$demo/shots.stop"
wait "$shooter" || true
cat "$demo/follow.txt"
[ "$follow_status" -eq 0 ] || fail "the outcome record did not settle within 600 s"

show_records "$demo/state"

step "Screenshots of the progress window"
if [ "$keep" = no ] && [ -s "$demo/shots.txt" ]; then
  # The demo folder goes away; the screenshots move to the build folder.
  kept="$build/screenshots"
  mkdir -p "$kept"
  rm -f "$kept"/progress-*.png
  cp "$shots"/progress-*.png "$kept/"
  sed "s|$shots/|$kept/|" "$demo/shots.txt"
elif [ -s "$demo/shots.txt" ]; then
  cat "$demo/shots.txt"
else
  echo "  (none: no frame showed the window)"
fi

explain_outcome
