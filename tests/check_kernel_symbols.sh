#!/bin/sh
# The row kernel objects built for wider instruction sets must define no
# weak or unique symbols (inline functions, template instances): the linker
# keeps one copy of each, and a copy built for AVX-512 could then run on a
# processor without it. Arguments: the nm to use, then the object files of
# the core library.
nm=${1:?nm}
shift
status=0
for object in "$@"; do
  case "$object" in
    *row_kernel_avx*) ;;
    *) continue ;;
  esac
  symbols=$("$nm" -C --defined-only "$object") || { echo "$nm failed on $object"; exit 1; }
  shared=$(printf '%s\n' "$symbols" | awk '$2 ~ /^[WVu]$/')
  if [ -n "$shared" ]; then
    echo "$object defines shared symbols:"
    echo "$shared"
    status=1
  fi
  checked=1
done
[ -n "${checked:-}" ] || { echo "no row kernel objects given"; exit 1; }
exit $status
