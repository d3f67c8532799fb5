#!/bin/sh
# The neon row kernel must be vectorised: its object holds multiplies of
# whole vectors, plain or fused (fmul, fmla, fmls vN.4s, vN.2d), the plain
# kernel's none. Arguments: the objdump to use, then the object files of the
# core library.
objdump=${1:?objdump}
shift
status=0
for object in "$@"; do
  case "$object" in
    *row_kernel_neon*) want=yes ;;
    *row_kernel_baseline*) want=no ;;
    *) continue ;;
  esac
  count=$("$objdump" -d "$object" | grep -cE 'f(mul|mla|mls)[[:space:]]+v[0-9]+\.(2d|4s)') || true
  echo "$object: $count vector multiplies"
  if [ "$want" = yes ] && [ "$count" -eq 0 ]; then
    echo "not vectorised"; status=1
  fi
  if [ "$want" = no ] && [ "$count" -ne 0 ]; then
    echo "the plain kernel is vectorised: the tests would check one form twice"; status=1
  fi
  checked=1
done
[ -n "${checked:-}" ] || { echo "no row kernel objects given"; exit 1; }
exit $status
