#!/bin/sh
# Builds the example of one language binding against an application library and runs it as
# an application's launcher through a whole update and a rollback with the real agent
# (tests/kit/run_integration_example.sh), as the C example of docs/integration.md runs.
#
# Usage: run_binding_example.sh LANGUAGE LIBRARY INCLUDE_DIR UPDATER PACK WORK_DIR
#   LANGUAGE     cpp, python, rust or csharp
#   LIBRARY      the application library: a static archive (.a; cpp and rust) or a shared
#                library (.so, with or without its version; every language); "env" takes it
#                from BRISVANE_APP_LIBRARY, and exits with code 77 (skipped) when that is unset
#   INCLUDE_DIR  the folder of brisvane_app.h and brisvane_app.hpp
# The tools it needs come from the environment: CXX (default g++), PYTHON (python3), CARGO
# (cargo), MCS and MONO (mcs, mono).
set -eu

[ $# -eq 6 ] || { echo "usage: $0 LANGUAGE LIBRARY INCLUDE_DIR UPDATER PACK WORK_DIR" >&2; exit 2; }
language=$1
library=$2
if [ "$library" = env ]; then
  library=${BRISVANE_APP_LIBRARY:-}
  [ -n "$library" ] || { echo "binding example ($language): skipped, BRISVANE_APP_LIBRARY names no library"; exit 77; }
fi
[ -f "$library" ] || { echo "binding example ($language): FAILED: $library not found" >&2; exit 1; }
library=$(cd "$(dirname "$library")" && pwd)/$(basename "$library")
include=$(cd "$3" && pwd)
updater=$4
pack=$5
work=$6
here=$(cd "$(dirname "$0")" && pwd)
bindings=$(cd "$here/../../bindings" && pwd)

fail() {
  echo "binding example ($language): FAILED: $*" >&2
  exit 1
}

case "$library" in
  *.a) kind=static ;;
  *.so | *.so.*) kind=shared ;;
  *) fail "$library is neither a static archive (.a) nor a shared library (.so)" ;;
esac

rm -rf "$work"
mkdir -p "$work/ship"
# The shared library ships beside the program under the name its users look for: the
# soname for linked programs, libbrisvane-app.so for Python's and Mono's loaders.
shipped=""
if [ "$kind" = shared ]; then
  soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  [ -n "$soname" ] || soname=$(basename "$library")
  cp "$library" "$work/ship/$soname"
  shipped="$work/ship/$soname"
  if [ "$soname" != libbrisvane-app.so ]; then
    cp "$library" "$work/ship/libbrisvane-app.so"
    shipped="$shipped $work/ship/libbrisvane-app.so"
  fi
fi

# A launcher that starts an interpreted example from the app root it lies in.
write_launcher() {
  printf '#!/bin/sh\nhere=$(dirname "$0")\nexec %s "$here/%s" "$@"\n' "$1" "$2" >"$work/launcher"
  chmod +x "$work/launcher"
}

case "$language" in
  cpp)
    if [ "$kind" = static ]; then
      "${CXX:-g++}" -std=c++17 -Wall -Wextra -Werror -I "$include" "$bindings/cpp/example_app.cpp" "$library" \
        -lcrypto -lz -lbz2 -lzstd -lsodium -lpthread -o "$work/launcher"
    else
      "${CXX:-g++}" -std=c++17 -Wall -Wextra -Werror -I "$include" "$bindings/cpp/example_app.cpp" "$library" \
        -Wl,-rpath,'$ORIGIN' -o "$work/launcher"
    fi
    ;;
  python)
    [ "$kind" = shared ] || fail "Python loads a shared library, not $library"
    cp "$bindings/python/brisvane_app.py" "$bindings/python/example_app.py" "$work/ship/"
    shipped="$shipped $work/ship/brisvane_app.py $work/ship/example_app.py"
    write_launcher "${PYTHON:-python3}" example_app.py
    ;;
  rust)
    link=dylib
    [ "$kind" = shared ] || link=static
    mkdir -p "$work/lib"
    if [ "$kind" = shared ]; then cp "$library" "$work/lib/libbrisvane-app.so"; else cp "$library" "$work/lib/libbrisvane-app.a"; fi
    # Built from a copy, so that cargo's lock file and build folder stay out of the sources.
    cp -R "$bindings/rust" "$work/crate"
    (cd "$work/crate" && BRISVANE_APP_LIB_DIR="$work/lib" BRISVANE_APP_LINK=$link CARGO_TARGET_DIR="$work/target" \
      "${CARGO:-cargo}" build --offline --quiet --example example_app) || fail "cargo could not build the example"
    cp "$work/target/debug/examples/example_app" "$work/launcher"
    ;;
  csharp)
    [ "$kind" = shared ] || fail "Mono loads a shared library, not $library"
    "${MCS:-mcs}" -warn:4 -warnaserror -out:"$work/ship/ExampleApp.exe" \
      "$bindings/csharp/ExampleApp.cs" "$bindings/csharp/BrisvaneApp.cs" || fail "mcs could not build the example"
    shipped="$shipped $work/ship/ExampleApp.exe"
    write_launcher "${MONO:-mono}" ExampleApp.exe
    ;;
  *) fail "unknown language $language (cpp, python, rust or csharp)" ;;
esac
echo "binding example ($language): built against the $kind library $library"

# shellcheck disable=SC2086
sh "$here/../kit/run_integration_example.sh" native "$work/launcher" "$updater" "$pack" $shipped
