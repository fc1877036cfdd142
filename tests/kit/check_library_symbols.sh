#!/bin/sh
# Checks that the application library shows only its brisvane_* calls: no other defined global
# symbol in the static archive, in the shared library's dynamic symbols (and, on Linux, its
# symbol table) or in the DLL's export table, and the same brisvane_* calls in every form.
#
# Usage: check_library_symbols.sh elf NM STATIC_LIBRARY SHARED_LIBRARY
#        check_library_symbols.sh pe NM OBJDUMP STATIC_LIBRARY DLL
set -eu

fail() {
  echo "library symbols: FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-symbols.XXXXXX")
trap 'rm -rf "$work"' EXIT

# defined_globals NM [OPTIONS...] FILE: the names of the defined global symbols, sorted.
defined_globals() {
  nm_tool=$1
  shift
  "$nm_tool" -g --defined-only "$@" | awk 'NF >= 3 { print $NF }' | LC_ALL=C sort -u
}

# only_brisvane LIST_FILE WHAT: fails when LIST_FILE names a symbol but brisvane_*, or none.
only_brisvane() {
  others=$(grep -v '^brisvane_' "$1" || true)
  if [ -n "$others" ]; then
    fail "$2 shows $(printf '%s\n' "$others" | wc -l) symbols besides brisvane_*, such as:
$(printf '%s\n' "$others" | head -n 10)"
  fi
  [ -s "$1" ] || fail "$2 shows no brisvane_* call at all"
}

# same_calls LIST_FILE WHAT: fails unless LIST_FILE names the static library's calls.
same_calls() {
  cmp -s "$work/static" "$1" || fail "$2 and the static library show different calls:
$(diff "$work/static" "$1" || true)"
}

mode=${1:-}
case "$mode" in
  elf)
    [ $# -eq 4 ] || fail "usage: $0 elf NM STATIC_LIBRARY SHARED_LIBRARY"
    defined_globals "$2" "$3" >"$work/static"
    only_brisvane "$work/static" "$3"
    defined_globals "$2" -D "$4" >"$work/dynamic"
    only_brisvane "$work/dynamic" "the dynamic symbols of $4"
    same_calls "$work/dynamic" "$4"
    defined_globals "$2" "$4" >"$work/table"
    only_brisvane "$work/table" "the symbol table of $4"
    ;;
  pe)
    [ $# -eq 5 ] || fail "usage: $0 pe NM OBJDUMP STATIC_LIBRARY DLL"
    defined_globals "$2" "$4" >"$work/static"
    only_brisvane "$work/static" "$4"
    # The export table's names follow its "[Ordinal/Name Pointer] Table" line, one a line.
    "$3" -p "$5" | awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
      table && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
      table { table = 0 }' | LC_ALL=C sort -u >"$work/exports"
    only_brisvane "$work/exports" "the export table of $5"
    same_calls "$work/exports" "$5"
    ;;
  *) fail "unknown mode \"$mode\" (elf or pe)" ;;
esac
echo "library symbols: only the $(wc -l <"$work/static") brisvane_* calls are shown ($mode)"
