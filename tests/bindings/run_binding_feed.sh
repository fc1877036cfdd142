#!/bin/sh
# Builds the feed example of one language binding against an application library and runs it
# against nginx: a publisher key, a signed 2.0.0 package and a signed feed made by brisvane-pack
# are served on a free loopback port, and the example checks the feed, cancels one download,
# downloads the package into an app root of 1.0.0 and hands it to a second app root with
# brisvane_accept_download (bindings/*/feed_example*).
#
# Usage: run_binding_feed.sh LANGUAGE LIBRARY UPDATER PACK WORK_DIR
#   LANGUAGE  python, rust or csharp
#   LIBRARY   the application library: a shared library (.so, with or without its version;
#             every language) or the static archive (.a; rust); "env" takes it from
#             BRISVANE_APP_LIBRARY, and exits with code 77 (skipped) when that is unset
# Exits with code 77 without nginx. The tools come from the environment as for
# run_binding_example.sh: PYTHON, CARGO, MCS and MONO.
set -eu

[ $# -eq 5 ] || { echo "usage: $0 LANGUAGE LIBRARY UPDATER PACK WORK_DIR" >&2; exit 2; }
language=$1
library=$2
updater=$3
pack=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
bindings=$(cd "$here/../../bindings" && pwd)
nginx=/usr/sbin/nginx

fail() {
  echo "binding feed ($language): FAILED: $*" >&2
  exit 1
}

if [ "$library" = env ]; then
  library=${BRISVANE_APP_LIBRARY:-}
  [ -n "$library" ] || { echo "binding feed ($language): skipped, BRISVANE_APP_LIBRARY names no library"; exit 77; }
fi
[ -x "$nginx" ] || { echo "binding feed ($language): skipped, $nginx is not installed"; exit 77; }
for file in "$library" "$updater" "$pack"; do
  [ -f "$file" ] || fail "$file not found"
done
library=$(cd "$(dirname "$library")" && pwd)/$(basename "$library")
case "$library" in
  *.a) kind=static ;;
  *.so | *.so.*) kind=shared ;;
  *) fail "$library is neither a static archive (.a) nor a shared library (.so)" ;;
esac
[ "$kind" = shared ] || [ "$language" = rust ] || fail "$language loads a shared library, not $library"

rm -rf "$work"
mkdir -p "$work/bin" "$work/www" "$work/state"
work=$(cd "$work" && pwd)
BRISVANE_STATE_DIR=$work/state
export BRISVANE_STATE_DIR
# The shared library lies beside the program under its soname (for linked programs) and as
# libbrisvane-app.so (for Python's and Mono's loaders).
if [ "$kind" = shared ]; then
  soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  cp "$library" "$work/bin/${soname:-libbrisvane-app.so}"
  [ -f "$work/bin/libbrisvane-app.so" ] || cp "$library" "$work/bin/libbrisvane-app.so"
fi

case "$language" in
  python)
    cp "$bindings/python/brisvane_app.py" "$bindings/python/feed_example.py" "$work/bin/"
    set -- "${PYTHON:-python3}" "$work/bin/feed_example.py"
    ;;
  rust)
    link=dylib
    [ "$kind" = shared ] || link=static
    mkdir -p "$work/lib"
    cp "$library" "$work/lib/libbrisvane-app.$([ "$kind" = shared ] && echo so || echo a)"
    # Built from a copy, so that cargo's lock file and build folder stay out of the sources.
    cp -R "$bindings/rust" "$work/crate"
    (cd "$work/crate" && BRISVANE_APP_LIB_DIR="$work/lib" BRISVANE_APP_LINK=$link CARGO_TARGET_DIR="$work/target" \
      "${CARGO:-cargo}" build --offline --quiet --example feed_example) || fail "cargo could not build the example"
    cp "$work/target/debug/examples/feed_example" "$work/bin/"
    set -- "$work/bin/feed_example"
    ;;
  csharp)
    "${MCS:-mcs}" -warn:4 -warnaserror -out:"$work/bin/FeedExample.exe" \
      "$bindings/csharp/FeedExample.cs" "$bindings/csharp/BrisvaneApp.cs" || fail "mcs could not build the example"
    set -- "${MONO:-mono}" "$work/bin/FeedExample.exe"
    ;;
  *) fail "unknown language $language (python, rust or csharp)" ;;
esac
echo "binding feed ($language): built against the $kind library $library"

# lay_out FOLDER VERSION: one version of the application, as run_binding_example.sh ships it.
lay_out() {
  mkdir -p "$1/data"
  cp "$work/bin/"* "$1/"
  printf '#!/bin/sh\nexit 0\n' >"$1/example-app"
  chmod +x "$1/example-app"
  cp "$updater" "$1/brisvane-updater"
  cp "$work/key.pub" "$1/brisvane-update.pub"
  cat >"$1/app-product.json" <<EOF
{
  "formatVersion": 1,
  "product": "example-app",
  "channel": "stable",
  "arch": "x64",
  "version": "$2",
  "entryExe": "example-app",
  "launcherExe": "example-app",
  "updaterExe": "brisvane-updater"
}
EOF
  echo "example data $2" >"$1/data/app.dat"
}

"$pack" keygen --public-key "$work/key.pub" --secret-key "$work/key.sec" --no-password >"$work/pack.txt" 2>&1 ||
  fail "brisvane-pack keygen: $(cat "$work/pack.txt")"
lay_out "$work/app" 1.0.0
lay_out "$work/other-app" 1.0.0
lay_out "$work/release-2.0.0" 2.0.0
"$pack" build "$work/release-2.0.0" -o "$work/www/example-app-2.0.0.zip" --build-id 200 --sign "$work/key.sec" \
  --quiet >"$work/pack.txt" 2>&1 || fail "brisvane-pack build: $(cat "$work/pack.txt")"

# A port in the LISTEN state (0A) on 127.0.0.1, as /proc/net/tcp spells it.
listening() {
  grep -qi "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp
}

# nginx on two random free ports; a port taken meanwhile makes it exit, and the next try
# draws others.
nginx_pid=""
trap '[ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in 1 2 3 4 5; do
  port=$(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
  tls_port=$((port + 1))
  if listening "$port" || listening "$tls_port"; then continue; fi
  rm -rf "$work/nginx"
  sh "$here/../support/nginx_setup.sh" "$work/nginx" "$work/www" "$port" "$tls_port" >/dev/null ||
    fail "nginx_setup.sh could not write the configuration"
  "$nginx" -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  tenths=0
  while kill -0 "$nginx_pid" 2>/dev/null && ! listening "$port" && [ "$tenths" -lt 100 ]; do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  listening "$port" && break
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ -n "$nginx_pid" ] || fail "nginx did not come up: $(cat "$work/nginx/error.log" 2>/dev/null)"

url=http://127.0.0.1:$port
"$pack" feed "$work/www" --base-url "$url" -o "$work/www/feed.json" --sign "$work/key.sec" >"$work/pack.txt" 2>&1 ||
  fail "brisvane-pack feed: $(cat "$work/pack.txt")"
echo "binding feed ($language): nginx serves the signed feed at $url/feed.json"

"$@" "$url/feed.json" "$work/app" "$work/other-app" || fail "the feed example failed"
echo "binding feed ($language): passed"
