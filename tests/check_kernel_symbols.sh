#!/bin/sh
# The row kernel objects built for wider instruction sets must define no
# weak or unique symbols (inline functions, template instances) but the
# exception personality's address: the linker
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
  # DW.ref.__gxx_personality_v0 is no code but the address of the C++
  # runtime's exception personality, the same in every object that needs it.
  shared=$(printf '%s\n' "$symbols" | awk '$2 ~ /^[WVu]$/ && $3 !~ /^DW\.ref\./')
  if [ -n "$shared" ]; then
    echo "$object defines shared symbols:"
    echo "$shared"
    status=1
  fi
  checked=1
done
[ -n "${checked:-}" ] || { echo "no row kernel objects given"; exit 1; }
exit $status
