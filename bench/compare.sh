#!/usr/bin/env bash
# Whole-program timing, side by side in one run: vorlane against dd writing
# the same number of bytes into the same directory, and against libvips'
# zone plate where `vips` is installed. Runs alternate so that both see the
# same machine; the median of each is reported with the ratios, vorlane's CPU
# time over its wall time, and its peak resident memory.
#
#   bench/compare.sh [sizes...]        default: 8000 32000
#   ROUNDS=5 BENCH_DIR=/some/disk VORLANE=build/vorlane bench/compare.sh
#
# Needs GNU time (Debian package `time`) for the peak memory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${VORLANE:-$here/../build/vorlane}")
rounds=${ROUNDS:-3}
sizes=("$@")
((${#sizes[@]})) || sizes=(8000 32000)
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time: apt-get install time" >&2; exit 1; }
[[ -x $exe ]] || { echo "no program at $exe: build it first" >&2; exit 1; }
dir=$(mktemp -d "${BENCH_DIR:-$PWD}/vorlane-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
have_vips=0
command -v vips >/dev/null && have_vips=1

# Runs a command under GNU time; prints "wall_seconds max_rss_kib cpu_seconds".
# The sync first (not timed) keeps the writeback of the previous run's file
# out of this run's time.
timed() {
  local start end
  sync
  start=$(date +%s.%N)
  /usr/bin/time -f '%M %U %S' -o time.txt "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" '{printf "%.4f %d %.2f\n", e - s, $1, $2 + $3}' time.txt
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

printf '%-6s %-8s %9s %9s %7s %8s %8s %9s %9s\n' size mode vorlane dd ratio cpu/wall rss_MiB vips vips/vor
for size in "${sizes[@]}"; do
  for mode in full quarter; do
    quarter=n; [[ $mode == quarter ]] && quarter=y
    bytes=$((size * size))
    printf '%s\n1\n%s\nn\n' "$size" "$quarter" > answers.txt
    : > t_vorlane; : > t_dd; : > t_vips; : > rss; : > cpu
    for ((r = 0; r < rounds; r++)); do
      read -r t m c < <(timed sh -c "'$exe' < answers.txt")
      echo "$t" >> t_vorlane; echo "$m" >> rss; echo "$c $t" >> cpu
      rm -f czp_*.raw
      read -r t _ < <(timed dd if=/dev/zero of=dd.raw bs=1M count="$bytes" iflag=count_bytes)
      echo "$t" >> t_dd
      rm -f dd.raw
      if ((have_vips)) && [[ $mode == full ]]; then
        read -r t _ < <(timed vips zone zone.raw "$size" "$size" --uchar)
        echo "$t" >> t_vips
        rm -f zone.raw
      fi
    done
    tv=$(median < t_vorlane); td=$(median < t_dd)
    load=$(awk '{c += $1; w += $2} END {printf "%.2f", c / w}' cpu)
    rss_mib=$(sort -g rss | tail -1 | awk '{printf "%.1f", $1 / 1024}')
    vips_col="-"; vips_ratio="-"
    if [[ -s t_vips ]]; then
      vips_col=$(median < t_vips)
      vips_ratio=$(awk -v a="$vips_col" -v b="$tv" 'BEGIN {printf "%.1f", a / b}')
    fi
    printf '%-6s %-8s %8ss %8ss %6.2fx %8s %8s %9s %9s\n' "$size" "$mode" "$tv" "$td" \
      "$(awk -v a="$tv" -v b="$td" 'BEGIN {print a / b}')" "$load" "$rss_mib" "$vips_col" "$vips_ratio"
  done
done
