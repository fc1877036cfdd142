#!/bin/sh
# Links own_codecs_app.c, an application with its own copies of the codecs, the crypto
# libraries and the C++ runtime's operator new, beside each form of the application library
# of a kit, with the kit's pkg-config files, and runs it on an app root where a package waits:
# each build must link and the library must answer with its own copies.
#
# Usage: link_beside_own_codecs.sh KIT_DIR PACK WORK_DIR
#   KIT_DIR is a Linux kit (the build's kit/), PACK brisvane-pack.
set -eu

[ $# -eq 3 ] || { echo "usage: $0 KIT_DIR PACK WORK_DIR" >&2; exit 2; }
kit=$1
pack=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "own codecs: FAILED: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
cp -R "$kit" "$work/kit"
PKG_CONFIG_PATH="$work/kit/lib/pkgconfig"
export PKG_CONFIG_PATH

# An app root at 1.0.0 with a 2.0.0 package in its inbox.
marker() {
  printf '{\n  "formatVersion": 1,\n  "product": "own-codecs",\n  "channel": "stable",\n  "arch": "x64",\n  "version": "%s",\n  "entryExe": "app",\n  "launcherExe": "app",\n  "updaterExe": "brisvane-updater"\n}\n' "$1"
}
for version in 1.0.0 2.0.0; do
  mkdir -p "$work/$version"
  marker "$version" >"$work/$version/app-product.json"
  echo "app $version" >"$work/$version/app"
  echo "agent" >"$work/$version/brisvane-updater"
done
mkdir -p "$work/1.0.0/updata"
"$pack" build "$work/2.0.0" --quiet --output "$work/1.0.0/updata/own-codecs-2.0.0.zip" >"$work/pack.txt" 2>&1 ||
  fail "brisvane-pack: $(cat "$work/pack.txt")"

# Each case: the compiler, the pkg-config module and the language the file is compiled as.
cases="gcc:brisvane-app-static:c g++:brisvane-app-static:c++ gcc:brisvane-app:c"
for case in $cases; do
  compiler=${case%%:*}
  rest=${case#*:}
  module=${rest%%:*}
  language=${rest#*:}
  program="$work/app-$compiler-$module"
  # shellcheck disable=SC2046
  "$compiler" -x "$language" "$here/own_codecs_app.c" -x none $(pkg-config --cflags --libs "$module") \
    -Wl,-rpath,"$work/kit/lib" -o "$program" >"$work/link.txt" 2>&1 ||
    fail "$compiler with $module does not link beside the application's own copies:
$(head -n 20 "$work/link.txt")"
  output=$("$program" "$work/1.0.0" 2>&1) || fail "$compiler with $module: $output"
  [ "$output" = "waiting: 1" ] || fail "$compiler with $module printed \"$output\", expected \"waiting: 1\""
  echo "own codecs: $compiler with $module links beside the application's own copies and runs"
done
