#!/bin/sh
# The main job, end to end on this machine: a demo app root at version 1.0.0 receives a 2.0.0
# package built with brisvane-pack; the app is started as a user would start it, hands over
# to the update agent and exits; the agent installs 2.0.0, starts it and waits for its health
# confirmation. The new version then runs on, as an installed app does, with its plugin
# library loaded and its data file open. The script follows the outcome record and shows what
# the agent did.
#
# Usage: scripts/demo.sh [--windows] [--rollback] [--feed] [--keep]
#   --windows   the same update with the Windows programs under Wine, with screenshots of the
#               progress window (scripts/demo_windows.sh; the build goes to build-demo-windows).
#   --rollback  the new version reports a failed start: the agent restores 1.0.0 and restarts it.
#   --feed      the package is not put into updata: it is published with a signed release
#               feed on a local nginx, and the app finds it there, downloads it into updata and
#               then starts the agent (a key in the app root proves the feed and the package).
#   --keep      leaves the demo folder in place for a closer look (it is removed otherwise).
#   BRISVANE_JOBS sets the parallel build jobs (default 2); the build goes to build-demo.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
jobs=${BRISVANE_JOBS:-2}
keep=no
rollback=no
windows=no
feed=no
for arg in "$@"; do
  case "$arg" in
    --keep) keep=yes ;;
    --rollback) rollback=yes ;;
    --windows) windows=yes ;;
    --feed) feed=yes ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done
if [ "$windows" = yes ]; then
  exec "$root/scripts/demo_windows.sh" "$@"
fi

# shellcheck source=scripts/demo_common.sh
. "$root/scripts/demo_common.sh"

step "Installing what the build needs (only what is missing)"
"$root/scripts/install_deps.sh" native

step "Building brisvane-updater, brisvane-pack and brisvane-sample-app (with its plugin) in build-demo"
generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target brisvane-updater brisvane-pack brisvane-sample-app
agent="$build/src/brisvane-updater"
pack="$build/tools/pack/brisvane-pack"
sample="$build/tools/sample_app/brisvane-sample-app"
plugin="$build/tools/sample_app/brisvane-sample-plugin.so"
for program in "$agent" "$pack" "$sample"; do
  [ -x "$program" ] || fail "$program was not built"
done
[ -f "$plugin" ] || fail "$plugin was not built"

# app_running PID: whether that process still runs (a process that has ended but was not yet
# collected by its parent has ended).
app_running() {
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]
}

# The new version (or the restored app) runs on after the update, as an installed app does;
# whatever still runs from the demo app root is stopped when the demo ends.
stop_demo_app() {
  for proc in /proc/[0-9]*; do
    case "$(readlink "$proc/exe" 2>/dev/null)" in
      "$app"/*) kill "${proc#/proc/}" 2>/dev/null || true ;;
    esac
  done
}

demo=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-demo.XXXXXX")
app="$demo/Brisvane Windows"
cleanup() {
  stop_demo_app
  [ -f "$demo/nginx/nginx.pid" ] && kill "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null
  if [ "$keep" = no ]; then rm -rf "$demo"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
release="$demo/release-2.0.0"
export BRISVANE_STATE_DIR="$demo/state"
state="$BRISVANE_STATE_DIR/updater"

lay_out_installed_app

if [ "$feed" = no ]; then
  step "Building the 2.0.0 package with brisvane-pack into the app's updata folder"
  lay_out_release
  package="$app/updata/brisvane-windows-2.0.0.zip"
  "$pack" build "$release" --output "$package" --build-id 200 --preserve data --delete plugins/legacy.dll

  step "Checking the package against the installed app, as the agent will"
  "$pack" verify "$package" --app-dir "$app"
else
  published="$demo/published"
  package="$app/updata/brisvane-windows-2.0.0.zip"
  mkdir -p "$published" "$demo/keys" "$demo/nginx"
  step "Making the publisher's key; the app root trusts it (brisvane-update.pub)"
  "$pack" keygen --public-key "$demo/keys/publisher.pub" --secret-key "$demo/keys/publisher.key" --no-password
  cp "$demo/keys/publisher.pub" "$app/brisvane-update.pub"

  step "Publishing 2.0.0: the signed package and a signed release feed, served by nginx"
  lay_out_release
  "$pack" build "$release" --output "$published/brisvane-windows-2.0.0.zip" --build-id 200 --preserve data \
    --delete plugins/legacy.dll --sign "$demo/keys/publisher.key"
  read -r port https_port <<EOF_PORTS
$(python3 -c 'import socket
ports = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); ports.append(s.getsockname()[1]); s.close()
print(*ports)')
EOF_PORTS
  "$pack" feed "$published" --base-url "http://127.0.0.1:$port" -o "$published/feed.json" \
    --sign "$demo/keys/publisher.key"
  # The tests' nginx set-up (it also serves https, which the demo does not use).
  "$root/tests/support/nginx_setup.sh" "$demo/nginx" "$published" "$port" "$https_port" ||
    fail "cannot set up nginx"
  # In the foreground of its own process, without a master: it serves as the demo's user.
  /usr/sbin/nginx -p "$demo/nginx/" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
  tries=0
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "nginx did not start (see $demo/nginx/error.log)"
    sleep 0.1
  done
  echo "  http://127.0.0.1:$port/feed.json:"
  sed 's/^/    /' "$published/feed.json"
  echo "{\"startup\": \"healthy\", \"feedUrl\": \"http://127.0.0.1:$port/feed.json\"}" >"$app/sample-app-behavior.json"
  echo "  the app's sample-app-behavior.json: $(cat "$app/sample-app-behavior.json")"
fi

step "Starting the app as a user would, and following the update through last-result.json"
# The follower starts first, so it sees the agent's first records; it prints each new outcome
# record (status, progress, message) as the agent writes it, until the agent has exited.
python3 - "$state/last-result.json" "$demo/app-start.txt" "$demo/follow.ready" >"$demo/follow.txt" <<'PY' &
import json, re, sys, time
path, started, ready = sys.argv[1], sys.argv[2], sys.argv[3]
def agent_pid():
    try:
        with open(started, encoding="utf-8") as file:
            found = re.search(r"started the update agent \(pid (\d+)\)", file.read())
        return found.group(1) if found else None
    except OSError:
        return None
def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
seen, pid, start = None, None, time.monotonic()
while time.monotonic() - start < 600:
    pid = pid or agent_pid()
    alive = pid is not None and running(pid)
    try:
        with open(path, encoding="utf-8") as file:
            record = json.load(file)
        key = (record["transactionId"], record["status"], record["message"])
        if key != seen:
            seen = key
            print(f"  {time.monotonic() - start:6.2f} s  {record['status']:<12} {record['progress']:>3}%  {record['message']}", flush=True)
    except (OSError, ValueError, KeyError):
        pass
    open(ready, "w").close()
    if pid is not None and not alive:
        print(f"  the agent (pid {pid}) finished after {time.monotonic() - start:.1f} s")
        sys.exit(0)
    time.sleep(0.002)
sys.exit(1)
PY
follower=$!
while [ ! -e "$demo/follow.ready" ]; do sleep 0.05; done
# Into a file, not a pipe: the agent inherits the app's output and keeps a pipe open until
# it has finished, while the app itself exits at once.
(cd "$app" && "./Brisvane Windows.exe" >"$demo/app-start.txt") || fail "the app failed to start"
tr '\r' '\n' <"$demo/app-start.txt" | grep -v '^$' | awk '/^downloading/ { line = $0; next } { if (line != "") print line; line = ""; print }'
grep -q "started the update agent" "$demo/app-start.txt" || fail "the app did not start the update agent"
wait "$follower" || { cat "$demo/follow.txt"; fail "the agent is still running after 600 s"; }
cat "$demo/follow.txt"

show_records "$BRISVANE_STATE_DIR"
explain_outcome
