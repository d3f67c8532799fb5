#!/usr/bin/env bash
# Unpacks the Windows zip into an empty folder and checks it: vorlane.exe,
# memo.txt, README.md and LICENSE are there, vorlane.exe imports only the
# system's DLLs, and run there alone under wine it writes the plate whose
# bytes x86-64 Linux writes. Needs unzip, wine and x86_64-w64-mingw32-objdump.
set -euo pipefail
zip=$(realpath "${1:?the zip from cpack -G ZIP}")
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
unzip -q "$zip"
cd vorlane-*-win64
for f in vorlane.exe memo.txt README.md LICENSE; do
  [[ -f $f ]] || { echo "zip: no $f"; exit 1; }
done
ls
sh "$here/tests/check_system_dlls.sh" x86_64-w64-mingw32-objdump vorlane.exe
export WINEDEBUG=${WINEDEBUG:--all}
printf '512\n1\nn\nn\n' | wine ./vorlane.exe >console.txt
# The sum of this plate in tests/plate_sums_test.cpp.
want=8c022ccb3783e7643fdc62448d13ebdcdafd8701bd3626f553f40fd7d2093e92
got=$(sha256sum czp_00512_00512_01.raw | cut -d' ' -f1)
[[ $got == "$want" ]] || { echo "zip: vorlane.exe wrote $got, not $want"; exit 1; }
grep -q $'FileName      : czp_00512_00512_01.raw\r$' console.txt || { echo "zip: console lines do not end in CR LF"; exit 1; }
echo "zip: runs alone, same bytes"
