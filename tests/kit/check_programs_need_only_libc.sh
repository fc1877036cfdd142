#!/bin/sh
# Checks that each Linux program loads no shared library but the C library's: the loader,
# libc.so.6 and libm.so.6 (the C++ runtime's floating-point parsing needs libm's rounding
# mode calls), and the kernel's vDSO.
#
# Usage: check_programs_need_only_libc.sh PROGRAM...
set -eu

[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
failed=0
for program in "$@"; do
  if ! listing=$(ldd "$program" 2>&1); then
    echo "programs: FAILED: ldd $program: $listing" >&2
    failed=1
    continue
  fi
  others=$(printf '%s\n' "$listing" | awk '{ print $1 }' |
    grep -v -x -e 'linux-vdso\.so\.1' -e 'libc\.so\.6' -e 'libm\.so\.6' -e '/lib64/ld-linux-x86-64\.so\.2' || true)
  if [ -n "$others" ]; then
    echo "programs: FAILED: $program loads more than the C library:
$listing" >&2
    failed=1
  else
    echo "programs: $(basename "$program") loads only the C library"
  fi
done
exit "$failed"
