#!/bin/sh
# Builds the C example of docs/integration.md the way an application developer does with the
# Linux kit: the header in include/ and the static library in lib/, as the release lays them
# out, compiled and linked with the command lines the page gives, then runs it through an
# update and a rollback (run_integration_example.sh).
#
# Usage: build_example_from_kit.sh EXAMPLE_SOURCE HEADER STATIC_LIBRARY UPDATER PACK WORK_DIR
set -eu

[ $# -eq 6 ] || { echo "usage: $0 EXAMPLE_SOURCE HEADER STATIC_LIBRARY UPDATER PACK WORK_DIR" >&2; exit 2; }
source=$1
header=$2
library=$3
updater=$4
pack=$5
work=$6
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/kit/include" "$work/kit/lib"
cp "$header" "$work/kit/include/brisvane_app.h"
cp "$library" "$work/kit/lib/libbrisvane-app.a"
cp "$source" "$work/example.c"
cd "$work"
# The commands of the page's table for a static Linux build, as written there.
gcc -c -I kit/include example.c
g++ example.o kit/lib/libbrisvane-app.a -lcrypto -lz -lbz2 -lzstd -lsodium -lpthread -o example-app
echo "integration example: built from the kit with the documented commands"
sh "$here/run_integration_example.sh" native "$work/example-app" "$updater" "$pack"
