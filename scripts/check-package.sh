#!/usr/bin/env bash
# Checks the install tree and the Debian package of a configured and built
# tree (default: build/): the files in place, the man page rendering without
# warnings, and the packaged program writing a plate. As root it also
# installs the package with dpkg and removes it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then dpkg -r vorlane >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== cmake --install"
cmake --install "$build" --prefix "$work/prefix" > /dev/null
for f in bin/vorlane share/man/man1/vorlane.1 share/doc/vorlane/memo.txt; do
  [[ -f $work/prefix/$f ]] || { echo "missing after install: $f" >&2; exit 1; }
done

echo "== man -l"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/prefix/share/man/man1/vorlane.1" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "man page warnings:" >&2; echo "$warnings" >&2; exit 1; }

# Runs the program given as $1 in a fresh directory and checks its plate.
run_plate() {
  local dir
  dir=$(mktemp -d "$work/run-XXXXXX")
  (cd "$dir" && printf '512\n1\nn\nn\n' | "$1" > console.txt)
  [[ $(stat -c %s "$dir/czp_00512_00512_01.raw") == 262144 ]] || { echo "$1 wrote no plate" >&2; exit 1; }
}

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB > /dev/null)
deb=$(ls "$build"/vorlane_*.deb)
dpkg-deb -x "$deb" "$work/deb"
run_plate "$work/deb/usr/bin/vorlane"
if [[ $(id -u) == 0 ]]; then
  dpkg -i "$deb" > /dev/null
  installed=1
  run_plate /usr/bin/vorlane
  man -w vorlane > /dev/null
fi
echo "package: $(basename "$deb") installs and runs"
