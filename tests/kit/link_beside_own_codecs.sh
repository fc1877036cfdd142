#!/bin/sh
# Links own_codecs_app.c, an application with its own copies of the codecs, the crypto
# libraries and the C++ runtime's operator new, beside each form of the application library
# of a kit, with the kit's pkg-config files, and runs it on an app root where a package waits:
# each build must link and the library must answer with its own copies.
#
# Usage: link_beside_own_codecs.sh native|wine KIT_DIR PACK WORK_DIR
#   KIT_DIR is a kit (a build's kit/), PACK brisvane-pack. In the mode "wine" the kit, PACK and
#   the programs are Windows ones (mingw-w64, with the compiler's runtime linked in, so no
#   runtime DLL is needed; the DLL form gets brisvane-app.dll beside it), run under Wine in
#   the caller's prefix (WINEPREFIX).
set -eu

[ $# -eq 4 ] || { echo "usage: $0 native|wine KIT_DIR PACK WORK_DIR" >&2; exit 2; }
mode=$1
kit=$2
pack=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
case "$mode" in
  native)
    c_compiler=gcc
    cxx_compiler=g++
    extra=""
    run() { "$@"; }
    host_path() { printf '%s' "$1"; }
    ;;
  wine)
    c_compiler=x86_64-w64-mingw32-gcc-posix
    cxx_compiler=x86_64-w64-mingw32-g++-posix
    extra="-static-libgcc -static-libstdc++"
    # shellcheck source=scripts/wine_prefix.sh
    . "$here/../../scripts/wine_prefix.sh"
    run() { wine "$@"; }
    host_path() { to_windows_path "$1"; }
    ;;
  *) echo "unknown mode $mode (native or wine)" >&2; exit 2 ;;
esac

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
run "$pack" build "$(host_path "$work/2.0.0")" --quiet \
  --output "$(host_path "$work/1.0.0/updata/own-codecs-2.0.0.zip")" >"$work/pack.txt" 2>&1 ||
  fail "brisvane-pack: $(cat "$work/pack.txt")"

# Each case: the compiler, the pkg-config module and the language the file is compiled as.
cases="$c_compiler:brisvane-app-static:c $cxx_compiler:brisvane-app-static:c++ $c_compiler:brisvane-app:c"
for case in $cases; do
  compiler=${case%%:*}
  rest=${case#*:}
  module=${rest%%:*}
  language=${rest#*:}
  folder="$work/$(basename "$compiler")-$module"
  mkdir -p "$folder"
  program="$folder/own-codecs-app"
  # shellcheck disable=SC2046,SC2086
  "$compiler" -x "$language" "$here/own_codecs_app.c" -x none $(pkg-config --cflags --libs "$module") $extra \
    -Wl,-rpath,"$work/kit/lib" -o "$program" >"$work/link.txt" 2>&1 ||
    fail "$compiler with $module does not link beside the application's own copies:
$(head -n 20 "$work/link.txt")"
  if [ "$mode" = wine ]; then
    program="$program.exe"
    cp "$work/kit/bin/brisvane-app.dll" "$folder/"
  fi
  run "$program" "$(host_path "$work/1.0.0")" >"$folder/output.txt" 2>&1 ||
    fail "$compiler with $module: $(cat "$folder/output.txt")"
  # Windows programs end their lines with CR LF.
  output=$(tr -d '\r' <"$folder/output.txt")
  [ "$output" = "waiting: 1" ] || fail "$compiler with $module printed \"$output\", expected \"waiting: 1\""
  echo "own codecs: $compiler with $module links beside the application's own copies and runs"
done
