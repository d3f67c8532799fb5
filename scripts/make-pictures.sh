#!/usr/bin/env bash
# Makes the README's pictures from the program's own output: a full plate,
# its black-and-white form and a 1/4 mode plate, each 256 x 256, converted
# from the raw files with ImageMagick's gray: reader (apt-get install
# imagemagick). Build first (cmake --workflow --preset release).
#   scripts/make-pictures.sh [program]       default: build/vorlane
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/vorlane}")
out=$root/docs
convert=${CONVERT:-convert}
if ! "$convert" -version 2>/dev/null | grep -q ImageMagick; then
  convert=/usr/bin/convert   # past a stand-in earlier in PATH
fi
"$convert" -version | grep -q ImageMagick || { echo "needs ImageMagick's convert" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# picture NAME SIZE FACTOR QUARTER BW
picture() {
  printf '%s\n%s\n%s\n%s\n' "$2" "$3" "$4" "$5" | "$exe" > /dev/null
  local raw
  raw=$(printf 'czp_%05d_%05d_%02d.raw' "$2" "$2" "$3")
  "$convert" -size "$2x$2" -depth 8 "gray:$raw" -strip "$out/$1.png"
  rm -f "$raw"
  echo "docs/$1.png"
}

picture zone-plate 256 1 n n
picture zone-plate-bw 256 1 n y
picture zone-plate-quarter 256 1 y n
