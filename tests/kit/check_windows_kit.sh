#!/bin/sh
# Checks the application library of a Windows build's kit (kit/, cmake/app_kit_tree.cmake):
# libbrisvane-app.a and brisvane-app.dll show only the brisvane_* calls; each form links
# beside an application's own copies of what it holds inside and runs under Wine; and a
# program linked as MSVC links, with lld-link and brisvane-app.lib alone, calls the DLL.
# MSVC is not here: clang-16 compiles for its target and lld-link links as its linker does.
#
# Usage: check_windows_kit.sh BUILD_DIR WORK_DIR (in a Wine prefix: tests/wine/run_wine_tests.sh)
set -eu

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR WORK_DIR" >&2; exit 2; }
build=$1
work=$2
kit="$build/kit"
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "windows kit: FAILED: $*" >&2
  exit 1
}

sh "$here/check_library_symbols.sh" pe x86_64-w64-mingw32-nm x86_64-w64-mingw32-objdump \
  "$kit/lib/libbrisvane-app.a" "$kit/bin/brisvane-app.dll"
sh "$here/link_beside_own_codecs.sh" wine "$kit" "$build/tools/pack/brisvane-pack.exe" "$work/own-codecs"

msvc="$work/msvc"
rm -rf "$msvc"
mkdir -p "$msvc"
clang-16 --target=x86_64-pc-windows-msvc -ffreestanding -Werror -DBRISVANE_APP_DLL -I "$kit/include" \
  -c "$here/check_msvc_import_library.c" -o "$msvc/program.obj" || fail "clang-16 could not compile for MSVC"
lld-link /nologo /entry:start /subsystem:console /nodefaultlib "$msvc/program.obj" "$kit/lib/brisvane-app.lib" \
  /out:"$msvc/program.exe" >"$msvc/link.txt" 2>&1 || fail "lld-link with brisvane-app.lib: $(cat "$msvc/link.txt")"
x86_64-w64-mingw32-objdump -p "$msvc/program.exe" | grep -q 'DLL Name: brisvane-app.dll' ||
  fail "the program linked with brisvane-app.lib does not import brisvane-app.dll"
cp "$kit/bin/brisvane-app.dll" "$msvc/"
wine "$msvc/program.exe" >"$msvc/output.txt" 2>&1 || fail "the program linked with brisvane-app.lib failed: $(cat "$msvc/output.txt")"
echo "windows kit: a program linked by lld-link with brisvane-app.lib calls brisvane-app.dll"
