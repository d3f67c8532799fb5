#!/usr/bin/env bash
# Runs each viewing command of memo.txt on a plate of the given size and says
# whether it works: the command must succeed and its output must hold the same
# pixels as the raw file. Measures the size limits memo.txt states, so they
# can be measured again when a tool changes.
#   scripts/check-viewers.sh SIZE [program]     default program: build/vorlane
# Uses what is installed: ImageMagick (convert, display), libvips-tools (vips),
# netpbm (rawtopgm, and pngtopnm to read the PNG files back); display runs on
# $DISPLAY or under xvfb-run. Each command gets TIMEOUT seconds (default 300).
# The plate and every output go to a temporary directory (TMPDIR), removed at
# the end: a 32000 plate needs about 3 GB there. Exits 1 if a command fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:?usage: check-viewers.sh SIZE [program]}
exe=$(realpath "${2:-$root/build/vorlane}")
timeout=${TIMEOUT:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
printf '%s\n1\nn\nn\n' "$size" | "$exe" > /dev/null
raw=$(printf 'czp_%05d_%05d_01.raw' "$size" "$size")
[[ -f $raw ]] || { echo "$exe wrote no $raw" >&2; exit 1; }
bytes=$((size * size))
echo "size $size: $raw, $bytes bytes"

failures=0
report() {  # report VERDICT MILLISECONDS COMMAND [DETAIL]
  printf '%-7s %4d.%01d s  %s\n' "$1" $(($2 / 1000)) $(($2 % 1000 / 100)) "$3"
  [[ -z ${4:-} ]] || printf '                   %s\n' "$4"
  [[ $1 == ok || $1 == skipped ]] || failures=$((failures + 1))
}

# The last SIZE*SIZE bytes of a PGM file are its pixels.
same_as_raw() { tail -c "$bytes" "$1" | cmp -s - "$raw"; }

# check COMMAND OUTPUT: runs COMMAND (a shell line) and compares OUTPUT, a
# PGM or PNG file, with the plate; removes OUTPUT afterwards.
check() {
  local start end status verdict detail=
  start=$(date +%s%N)
  timeout "$timeout" bash -c "$1" > /dev/null 2> "$work/stderr"
  status=$?
  end=$(date +%s%N)
  if ((status == 124)); then
    verdict=timeout
  elif ((status != 0)) || [[ ! -s $2 ]]; then
    verdict=FAILED detail=$(head -c 300 "$work/stderr" | tr '\n' ' ')
  elif [[ $2 == *.png ]]; then
    if ! command -v pngtopnm > /dev/null; then
      verdict=ok detail="(not read back: no pngtopnm)"
    elif pngtopnm "$2" > "$work/back.pgm" 2> /dev/null && same_as_raw "$work/back.pgm"; then
      verdict=ok
    else
      verdict=WRONG detail="the PNG does not hold the plate's pixels"
    fi
  elif same_as_raw "$2"; then
    verdict=ok
  else
    verdict=WRONG detail="the PGM does not hold the plate's pixels"
  fi
  rm -f "$2" "$work/back.pgm"
  report "$verdict" $(((end - start) / 1000000)) "$1" "$detail"
}

# display has no output to compare: it works when it is still showing the
# plate, without a message, after 20 seconds.
check_display() {
  local line=$1 start status
  if [[ -z ${DISPLAY:-} ]]; then
    command -v xvfb-run > /dev/null || { report skipped 0 "$line" "no DISPLAY and no xvfb-run"; return; }
    line="xvfb-run -a -s '-screen 0 1920x1080x24' $line"
  fi
  start=$(date +%s%N)
  timeout 20 bash -c "$line" > /dev/null 2> "$work/stderr"
  status=$?
  if ((status == 124)) && [[ ! -s $work/stderr ]]; then
    report ok 20000 "$1" "(showed the plate for 20 s, then closed)"
  else
    report FAILED $((($(date +%s%N) - start) / 1000000)) "$1" "$(head -c 300 "$work/stderr" | tr '\n' ' ')"
  fi
}

# The crop of memo.txt: the 512 x 512 pixels (or all, on a smaller plate) at
# the middle of the right edge, from the printf PGM, against the same pixels
# of the raw file. Every picture has memo.txt's name for it.
check_crop() {
  local side=$((size < 512 ? size : 512)) row
  local left=$((size - side)) top=$((size / 2 - side / 2))
  { printf 'P5\n%d %d\n255\n' "$size" "$size"; cat "$raw"; } > "plate-$size.pgm"
  for ((row = top; row < top + side; row++)); do
    tail -c +$((row * size + left + 1)) "$raw" | head -c "$side"
  done > "$work/part.raw"
  local keep_raw=$raw keep_bytes=$bytes
  raw=$work/part.raw bytes=$((side * side))
  check "vips crop plate-$size.pgm part-$size.png $left $top $side $side" "part-$size.png"
  raw=$keep_raw bytes=$keep_bytes
  rm -f "plate-$size.pgm" "$work/part.raw"
}

geometry="${size}x${size}"
if command -v convert > /dev/null; then
  check "convert -size $geometry -depth 8 gray:$raw plate-$size-magick.png" "plate-$size-magick.png"
  check "convert -size $geometry -depth 8 gray:$raw plate-$size-magick.pgm" "plate-$size-magick.pgm"
  check_display "display -size $geometry -depth 8 gray:$raw"
else
  report skipped 0 "convert, display" "ImageMagick is not installed"
fi
if command -v vips > /dev/null; then
  check "vips rawload $raw plate-$size-vips.png $size $size 1" "plate-$size-vips.png"
else
  report skipped 0 "vips" "libvips-tools is not installed"
fi
if command -v rawtopgm > /dev/null; then
  check "rawtopgm $size $size $raw > plate-$size-netpbm.pgm" "plate-$size-netpbm.pgm"
else
  report skipped 0 "rawtopgm" "netpbm is not installed"
fi
check "{ printf 'P5\\n$size $size\\n255\\n'; cat $raw; } > plate-$size.pgm" "plate-$size.pgm"
if command -v vips > /dev/null; then
  check_crop
fi

((failures == 0))
