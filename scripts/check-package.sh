#!/usr/bin/env bash
# Checks the install tree and the Debian package of a configured and built
# release tree (default: build/): the files in place, including the pictures
# the README shows, the installed documents linking only to what is installed
# with them (scripts/check-doc-links.py; the man page's paths of the package
# too), the man page rendering without warnings, lintian finding nothing at
# all in the package (every tag, down to pedantic and info ones),
# hardening-check passing on the packaged program, and that program writing a
# plate. As root it also installs the package with dpkg, checks the installed
# program the same way and removes the package again.
# Needs lintian and hardening-check (apt-get install lintian devscripts).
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

for tool in lintian hardening-check; do
  command -v $tool > /dev/null || { echo "needs $tool (apt-get install lintian devscripts)" >&2; exit 1; }
done

echo "== cmake --install"
cmake --install "$build" --prefix "$work/prefix" > /dev/null
doc=share/doc/vorlane
# The pictures the README shows, relative to the README.
mapfile -t pictures < <(grep -o '](docs/[^)]*\.png)' "$root/README.md" | sed 's/^](//; s/)$//' | sort -u)
((${#pictures[@]})) || { echo "found no pictures in README.md" >&2; exit 1; }
for f in bin/vorlane share/man/man1/vorlane.1.gz $doc/memo.txt $doc/README.md $doc/copyright \
         $doc/changelog.gz "${pictures[@]/#/$doc/}"; do
  [[ -f $work/prefix/$f ]] || { echo "missing after install: $f" >&2; exit 1; }
done
python3 "$root/scripts/check-doc-links.py" "$work/prefix/$doc"

echo "== man -l"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/prefix/share/man/man1/vorlane.1.gz" 2>&1 >/dev/null)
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

echo "== lintian --pedantic"
# Its only message on standard error is the advice not to run it as root.
findings=$(lintian --pedantic --info --display-experimental "$deb" 2> /dev/null)
[[ -z $findings ]] || { echo "lintian findings:" >&2; echo "$findings" >&2; exit 1; }

echo "== hardening-check"
dpkg-deb -x "$deb" "$work/deb"
python3 "$root/scripts/check-doc-links.py" "$work/deb/usr/$doc"
# The man page names the package's files by their paths.
for f in $(grep -o '/usr/share/doc/vorlane/[^ ]*' "$root/man/vorlane.1" | sort -u); do
  [[ -e $work/deb$f ]] || { echo "the man page names $f, which the package does not hold" >&2; exit 1; }
done
hardening-check --quiet "$work/deb/usr/bin/vorlane"
run_plate "$work/deb/usr/bin/vorlane"
if [[ $(id -u) == 0 ]]; then
  dpkg -i "$deb" > /dev/null
  installed=1
  hardening-check --quiet /usr/bin/vorlane
  run_plate /usr/bin/vorlane
  man -w vorlane > /dev/null
fi
echo "package: $(basename "$deb") installs and runs"
