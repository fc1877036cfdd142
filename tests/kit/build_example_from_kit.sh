#!/bin/sh
# Builds the C example of docs/integration.md the way an application developer does with the
# Linux kit, from a copy of the kit in a clean folder, and runs it through an update and a
# rollback (run_integration_example.sh). The ways, as the page gives them:
#   pkg-config-static  cc example.c $(pkg-config --cflags --libs brisvane-app-static)
#   pkg-config-shared  cc example.c $(pkg-config --cflags --libs brisvane-app) -Wl,-rpath,'$ORIGIN',
#                      with libbrisvane-app.so.MAJOR shipped beside the program in every version
#   cmake-static       a CMake project with find_package(BrisvaneApp), BrisvaneApp_USE_STATIC=ON
#   cmake-shared       the same with the shared library, shipped beside the program
#
# Usage: build_example_from_kit.sh WAY EXAMPLE_SOURCE KIT_DIR UPDATER PACK WORK_DIR
set -eu

[ $# -eq 6 ] || { echo "usage: $0 WAY EXAMPLE_SOURCE KIT_DIR UPDATER PACK WORK_DIR" >&2; exit 2; }
way=$1
source=$2
kit=$3
updater=$4
pack=$5
work=$6
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
cp -R "$kit" "$work/kit"
cp "$source" "$work/example.c"
cd "$work"
# The file the shared library's users ship: the kit's link named by the soname, copied whole.
shipped=$(cd kit/lib && ls libbrisvane-app.so.[0-9]* | grep -v -x 'libbrisvane-app\.so\.[0-9]*\.[0-9.]*' | head -n 1)
case "$way" in
  pkg-config-static)
    # shellcheck disable=SC2046
    PKG_CONFIG_PATH="$work/kit/lib/pkgconfig" cc example.c $(PKG_CONFIG_PATH="$work/kit/lib/pkgconfig" \
      pkg-config --cflags --libs brisvane-app-static) -o example-app
    shipped=""
    ;;
  pkg-config-shared)
    # shellcheck disable=SC2046,SC2016
    cc example.c $(PKG_CONFIG_PATH="$work/kit/lib/pkgconfig" pkg-config --cflags --libs brisvane-app) \
      -Wl,-rpath,'$ORIGIN' -o example-app
    ;;
  cmake-static | cmake-shared)
    static=OFF
    [ "$way" = cmake-shared ] || { static=ON; shipped=""; }
    cp "$here/cmake_example/CMakeLists.txt" "$work/CMakeLists.txt"
    cmake -S "$work" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/kit" -DBrisvaneApp_USE_STATIC=$static \
      -DCMAKE_BUILD_TYPE=Release >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt" >&2; exit 1; }
    cmake --build "$work/build" >"$work/build.txt" 2>&1 || { cat "$work/build.txt" >&2; exit 1; }
    cp "$work/build/example-app" "$work/example-app"
    ;;
  *) echo "unknown way $way" >&2; exit 2 ;;
esac
# The kit's copy goes away: a shared build must find the library shipped beside it.
if [ -n "$shipped" ]; then
  cp "kit/lib/$shipped" "$work/$shipped"
  rm -rf "$work/kit"
  set -- "$work/$shipped"
else
  rm -rf "$work/kit"
  set --
fi
echo "integration example: built from the kit ($way)"
sh "$here/run_integration_example.sh" native "$work/example-app" "$updater" "$pack" "$@"
