#!/usr/bin/env bash
# Whole-program timing, side by side in one run, in the situations users run
# it in. Runs alternate so that both sides see the same machine; medians.
#
#   removed  idle, each file removed after its run (sync before each run):
#            each round runs the full plate, the 1/4-mode plate and dd
#            writing the same bytes into the same directory, in a new
#            shuffled order; per size the medians of each, 1/4 mode and full
#            plate each against dd (/dd) and 1/4 mode against the full plate
#            (/full), vorlane's CPU over wall time, its peak resident memory,
#            and libvips' zone plate where `vips` is installed (VIPS=0 leaves
#            it out). With BEFORE naming another build of the program, that
#            build's two plates are in the shuffle too, and set beside them;
#   kept     plates made one after another and kept (each run a new name,
#            no sync: the writeback of the earlier ones under way), against
#            dd writing and keeping the same bytes;
#   replaced each run replaces the plate the run before left under the same
#            name (sync before each run, so the earlier plate is on the disk),
#            against dd writing over its own earlier file; with BEFORE, that
#            build replacing its own earlier plate too;
#   busy     another program busy on one processor: the default run against
#            the same run pinned to another processor;
#   pinned   idle: CPU time (user + system) of the default run against the
#            run pinned to one processor;
#   start    what a run costs before and after its plate: the size-10 plate
#            against dd writing its 100 bytes and an empty shell command, each
#            under the same sh -c, ROUNDS * 10 runs of each, medians;
#   table    the run restricted (taskset) to 1, 2, 3 and 4 of the processors
#            the script may use, and the default run on all of them, beside
#            dd writing the same bytes, for the full plate, the 1/4-mode plate
#            and the 1/4-mode plate at the largest factor: every round runs
#            all of them once in a new shuffled order, each file removed
#            after its run. Prints a Markdown table of the medians (wall
#            seconds), the default run against the best restricted one, the
#            CPU time (user + system) of the default run against the run on
#            one processor, and the default run's peak resident memory; with
#            BEFORE, that build's default run too, in the same shuffle, and
#            set beside it. To see a smaller machine, restrict the script
#            itself: taskset -c 0,1 bench/compare.sh;
#   kernel   nanoseconds per pixel of each row kernel (build/bench/kernel_bench,
#            or KERNEL_BENCH), the best of ROUNDS runs; with BEFORE_BENCH
#            naming an earlier build of it, the two alternate and are set side
#            by side.
#   disk     the full plate against dd writing the same bytes, in a new
#            shuffled order each round, each file removed after its run, with the most of the machine's
#            page cache that was dirty or under write-back during each
#            (Dirty + Writeback of /proc/meminfo, sampled every 20 ms, less
#            what it was before the run); with BEFORE, that build followed by
#            sync -d of its plate, the same bytes on the disk.
# Every dd writes with conv=fdatasync: it ends, as a run of vorlane does,
# once its bytes are on the disk. On tmpfs (BENCH_DIR=/dev/shm) that costs
# nothing, and the figures are the engine's alone.
# kept, replaced, busy, pinned and disk use the largest size, full plate.
#
#   bench/compare.sh [sizes...]        default: 8000 32000
#   ROUNDS=5 BENCH_DIR=/some/disk VORLANE=build/vorlane bench/compare.sh
#   SITUATIONS="kept busy" bench/compare.sh 32000
#   ROUNDS=7 SITUATIONS=disk BEFORE=/tmp/old/vorlane bench/compare.sh 32000
#   ROUNDS=9 SITUATIONS=table bench/compare.sh 32000
#   ROUNDS=9 SITUATIONS="removed replaced" BEFORE=/tmp/old/vorlane bench/compare.sh
#   ROUNDS=5 SITUATIONS=kernel BEFORE_BENCH=/tmp/old/kernel_bench bench/compare.sh
#
# Needs bash 5, GNU time (Debian package `time`) and taskset (util-linux).
# The kept situation needs room for 2 * ROUNDS plates.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${VORLANE:-$here/../build/vorlane}")
before=${BEFORE:+$(realpath "$BEFORE")}
rounds=${ROUNDS:-5}
situations=${SITUATIONS:-removed kept replaced disk busy pinned start kernel}
sizes=("$@")
((${#sizes[@]})) || sizes=(8000 32000)
big=${sizes[-1]}
[[ -n ${EPOCHREALTIME:-} ]] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time: apt-get install time" >&2; exit 1; }
[[ -x $exe ]] || { echo "no program at $exe: build it first" >&2; exit 1; }
[[ -z $before || -x $before ]] || { echo "no program at $before" >&2; exit 1; }
dir=$(mktemp -d "${BENCH_DIR:-$PWD}/vorlane-bench-XXXXXX")
busy_pid=
cleanup() {
  [[ -n $busy_pid ]] && kill "$busy_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
have_vips=0
[[ ${VIPS:-1} == 1 ]] && command -v vips >/dev/null && have_vips=1

# The first two processors this shell may use.
read -r cpu_a cpu_b < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}' | head -2 | paste -sd ' ')

# Runs a command under GNU time, with this function's standard input; prints
# "wall_seconds max_rss_kib cpu_seconds". The wall time is the shell's own
# clock (no process started to read it), the CPU time (user + system) the
# shell's, to the millisecond, as GNU time gives it to the hundredth only.
# The program reads its answers straight from the file (timed "$exe" <
# answers.txt), as dd starts with no shell before it. With SYNC=1 (the
# default) the sync first, not timed, keeps the writeback of earlier files
# out of this run's time.
timed() {
  local start end cpu
  [[ ${SYNC:-1} == 1 ]] && sync
  start=$EPOCHREALTIME
  cpu=$( { TIMEFORMAT='%3U %3S'; time /usr/bin/time -f '%M' -o time.txt "$@" >/dev/null 2>&1; } 2>&1)
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" -v cpu="$cpu" \
    '{split(cpu, c, " "); printf "%.4f %d %.3f\n", e - s, $1, c[1] + c[2]}' time.txt
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", (b > 0) ? a / b : 0}'; }
answers() { printf '%s\n%s\n%s\nn\n' "$1" "$2" "$3" > answers.txt; }

removed() {
  printf '\n# idle, files removed, %d rounds; each round runs full, 1/4 and dd in a new shuffled order\n' "$rounds"
  printf '%-6s %-8s %9s %9s %7s %9s %8s %8s' size mode vorlane dd "/dd" "/full" cpu/wall rss_MiB
  [[ -n $before ]] && printf ' %9s %7s' before "now/bef"
  printf ' %9s %9s\n' vips vips/vor
  for size in "${sizes[@]}"; do
    local runs=(full quarter dd) k
    [[ -n $before ]] && runs+=(before_full before_quarter)
    ((have_vips)) && runs+=(vips)
    for k in "${runs[@]}"; do : > "t_$k"; : > "rss_$k"; : > "cpu_$k"; done
    for ((r = 0; r < rounds; r++)); do
      while read -r k; do
        case $k in
          *full) answers "$size" 1 n ;;
          *quarter) answers "$size" 1 y ;;
        esac
        case $k in
          full | quarter) read -r t m c < <(timed "$exe" < answers.txt) ;;
          before_*) read -r t m c < <(timed "$before" < answers.txt) ;;
          dd) read -r t m c < <(timed dd if=/dev/zero of=dd.raw bs=1M count=$((size * size)) iflag=count_bytes conv=fdatasync) ;;
          vips) read -r t m c < <(timed vips zone zone.raw "$size" "$size" --uchar) ;;
        esac
        echo "$t" >> "t_$k"; echo "$m" >> "rss_$k"; echo "$c $t" >> "cpu_$k"
        rm -f czp_*.raw dd.raw zone.raw
      done < <(printf '%s\n' "${runs[@]}" | shuf)
    done
    td=$(median < t_dd); tf=$(median < t_full)
    for mode in full quarter; do
      tv=$(median < "t_$mode")
      load=$(awk '{c += $1; w += $2} END {printf "%.2f", c / w}' "cpu_$mode")
      rss_mib=$(sort -g "rss_$mode" | tail -1 | awk '{printf "%.1f", $1 / 1024}')
      printf '%-6s %-8s %8ss %8ss %7s %9s %8s %8s' "$size" "$mode" "$tv" "$td" \
        "$(ratio "$tv" "$td")" "$(ratio "$tv" "$tf")" "$load" "$rss_mib"
      if [[ -n $before ]]; then
        tb=$(median < "t_before_$mode")
        printf ' %8ss %7s' "$tb" "$(ratio "$tv" "$tb")"
      fi
      vips_col="-"; vips_ratio="-"
      if [[ $mode == full && -s t_vips ]]; then
        vips_col=$(median < t_vips)
        vips_ratio=$(ratio "$vips_col" "$tv")
      fi
      printf ' %9s %9s\n' "$vips_col" "$vips_ratio"
    done
  done
}

kept() {
  printf '\n# kept: %d plates of %d and as many dd files, none removed, no sync\n' "$rounds" "$big"
  : > t_vorlane; : > t_dd
  for ((r = 1; r <= rounds; r++)); do
    answers "$big" "$r" n
    read -r t _ < <(SYNC=0 timed "$exe" < answers.txt); echo "$t" >> t_vorlane
    read -r t _ < <(SYNC=0 timed dd if=/dev/zero of="dd_$r.raw" bs=1M count=$((big * big)) iflag=count_bytes conv=fdatasync); echo "$t" >> t_dd
  done
  tv=$(median < t_vorlane); td=$(median < t_dd)
  printf 'vorlane %ss  dd %ss  vorlane/dd %s\n' "$tv" "$td" "$(ratio "$tv" "$td")"
  rm -f czp_*.raw dd_*.raw
  sync
}

replaced() {
  printf '\n# replaced: %d rounds of %d, each over the plate of the round before\n' "$rounds" "$big"
  answers "$big" 1 n
  : > t_vorlane; : > t_dd; : > t_before
  mkdir -p before
  # The first plates to replace, not timed.
  "$exe" < answers.txt > /dev/null
  dd if=/dev/zero of=dd.raw bs=1M count=$((big * big)) iflag=count_bytes conv=fdatasync 2>/dev/null
  [[ -n $before ]] && (cd before && "$before" < ../answers.txt > /dev/null)
  for ((r = 0; r < rounds; r++)); do
    read -r t _ < <(timed "$exe" < answers.txt); echo "$t" >> t_vorlane
    read -r t _ < <(timed dd if=/dev/zero of=dd.raw bs=1M count=$((big * big)) iflag=count_bytes conv=fdatasync); echo "$t" >> t_dd
    if [[ -n $before ]]; then
      read -r t _ < <(cd before && timed "$before" < ../answers.txt); echo "$t" >> t_before
    fi
  done
  tv=$(median < t_vorlane); td=$(median < t_dd)
  printf 'vorlane %ss  dd %ss  vorlane/dd %s' "$tv" "$td" "$(ratio "$tv" "$td")"
  if [[ -n $before ]]; then
    tb=$(median < t_before)
    printf '  before %ss  now/before %s' "$tb" "$(ratio "$tv" "$tb")"
  fi
  printf '\n'
  rm -rf czp_*.raw dd.raw before
  sync
}

# Dirty + Writeback of /proc/meminfo, in KiB.
in_memory() { awk '/^(Dirty|Writeback):/ {s += $2} END {print s}' /proc/meminfo; }

# Runs a command under timed while sampling in_memory; prints timed's
# figures and the most in memory above what was there before, in MiB.
timed_in_memory() {
  local base sampler
  [[ ${SYNC:-1} == 1 ]] && sync
  base=$(in_memory)
  echo "$base" > peak.txt
  (peak=$base; while :; do v=$(in_memory); ((v > peak)) && peak=$v && echo "$peak" > peak.txt; sleep 0.02; done) &
  sampler=$!
  read -r t m c < <(SYNC=0 timed "$@")
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  echo "$t $m $c $(awk -v b="$base" '{printf "%.1f", ($1 - b) / 1024}' peak.txt)"
}

disk() {
  printf '\n# disk: %d rounds of %d, full plate, in turn with dd; medians, and the most dirty or under write-back\n' \
    "$rounds" "$big"
  answers "$big" 1 n
  : > t_vorlane; : > t_dd; : > t_before; : > p_vorlane; : > p_dd; : > p_before
  for ((r = 0; r < rounds; r++)); do
    while read -r k; do
      case $k in
        vorlane) read -r t _ _ p < <(timed_in_memory "$exe" < answers.txt) ;;
        dd) read -r t _ _ p < <(timed_in_memory dd if=/dev/zero of=dd.raw bs=1M count=$((big * big)) \
          iflag=count_bytes conv=fdatasync) ;;
        before) read -r t _ _ p < <(timed_in_memory sh -c "'$before' < answers.txt && sync -d czp_*.raw") ;;
      esac
      echo "$t" >> "t_$k"; echo "$p" >> "p_$k"
      rm -f czp_*.raw dd.raw
    done < <(printf '%s\n' vorlane dd ${before:+before} | shuf)
  done
  tv=$(median < t_vorlane); td=$(median < t_dd)
  printf 'vorlane %ss (in memory at most %s MiB)  dd %ss (%s MiB)  vorlane/dd %s' "$tv" \
    "$(sort -g p_vorlane | tail -1)" "$td" "$(sort -g p_dd | tail -1)" "$(ratio "$tv" "$td")"
  if [[ -n $before ]]; then
    tb=$(median < t_before)
    printf '  before + sync %ss (%s MiB)  now/before %s' "$tb" "$(sort -g p_before | tail -1)" "$(ratio "$tv" "$tb")"
  fi
  printf '\n'
}

# Alternates the default run with the run pinned to processor cpu_b;
# prints "wall_default wall_pinned cpu_default cpu_pinned" medians.
default_and_pinned() {
  answers "$big" 1 n
  : > t_default; : > t_pinned; : > c_default; : > c_pinned
  for ((r = 0; r < rounds; r++)); do
    read -r t _ c < <(timed "$exe" < answers.txt); echo "$t" >> t_default; echo "$c" >> c_default
    rm -f czp_*.raw
    read -r t _ c < <(timed taskset -c "$cpu_b" "$exe" < answers.txt); echo "$t" >> t_pinned; echo "$c" >> c_pinned
    rm -f czp_*.raw
  done
  echo "$(median < t_default) $(median < t_pinned) $(median < c_default) $(median < c_pinned)"
}

busy() {
  if [[ -z $cpu_b ]]; then echo "busy: needs two processors"; return; fi
  printf '\n# busy: another program on processor %s, %d rounds of %d\n' "$cpu_a" "$rounds" "$big"
  taskset -c "$cpu_a" sh -c 'while :; do :; done' &
  busy_pid=$!
  read -r wd wp cd cp < <(default_and_pinned)
  kill "$busy_pid"; wait "$busy_pid" 2>/dev/null || true; busy_pid=
  printf 'default %ss (cpu %ss)  pinned to %s %ss (cpu %ss)  default/pinned %s\n' \
    "$wd" "$cd" "$cpu_b" "$wp" "$cp" "$(ratio "$wd" "$wp")"
}

pinned() {
  if [[ -z $cpu_b ]]; then echo "pinned: needs two processors"; return; fi
  printf '\n# pinned: idle, %d rounds of %d\n' "$rounds" "$big"
  read -r wd wp cd cp < <(default_and_pinned)
  printf 'default %ss (cpu %ss)  pinned %ss (cpu %ss)  cpu default/pinned %s\n' \
    "$wd" "$cd" "$wp" "$cp" "$(ratio "$cd" "$cp")"
}

start() {
  printf '\n# start: %d runs each of the size-10 plate, dd of its 100 bytes and an empty command\n' $((rounds * 10))
  answers 10 1 n
  : > t_vorlane; : > t_dd; : > t_true; : > t_before
  for ((r = 0; r < rounds * 10; r++)); do
    read -r t _ < <(SYNC=0 timed sh -c "'$exe' < answers.txt"); echo "$t" >> t_vorlane
    read -r t _ < <(SYNC=0 timed sh -c "dd if=/dev/zero of=dd.raw bs=100 count=1 conv=fdatasync"); echo "$t" >> t_dd
    read -r t _ < <(SYNC=0 timed sh -c ":"); echo "$t" >> t_true
    if [[ -n $before ]]; then
      read -r t _ < <(SYNC=0 timed sh -c "'$before' < answers.txt"); echo "$t" >> t_before
    fi
  done
  tv=$(median < t_vorlane); td=$(median < t_dd); tt=$(median < t_true)
  printf 'vorlane %ss  dd %ss  empty %ss  vorlane - empty %sms  dd - empty %sms' "$tv" "$td" "$tt" \
    "$(awk -v a="$tv" -v b="$tt" 'BEGIN {printf "%.1f", (a - b) * 1000}')" \
    "$(awk -v a="$td" -v b="$tt" 'BEGIN {printf "%.1f", (a - b) * 1000}')"
  if [[ -n $before ]]; then
    printf '  before - empty %sms' "$(awk -v a="$(median < t_before)" -v b="$tt" 'BEGIN {printf "%.1f", (a - b) * 1000}')"
  fi
  printf '\n'
  rm -f czp_*.raw dd.raw
}

table() {
  local cpus avail counts=() plates=(full quarter largest) runs=() plate k
  # The processors this shell may use, in order; a run restricted to k of
  # them takes the first k.
  mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}')
  avail=${#cpus[@]}
  for k in 1 2 3 4; do ((k <= avail)) && counts+=("$k"); done
  printf '\n# table: %d of %d, %d processors, %d rounds shuffled, files removed, medians (wall s)\n' \
    "$big" "$big" "$avail" "$rounds"
  for plate in "${plates[@]}"; do
    for k in "${counts[@]}" default dd ${before:+before}; do
      runs+=("$plate $k")
      : > "w_${plate}_$k"; : > "c_${plate}_$k"; : > "m_${plate}_$k"
    done
  done
  for ((r = 0; r < rounds; r++)); do
    while read -r plate k; do
      case $plate in
        full) answers "$big" 1 n ;;
        quarter) answers "$big" 1 y ;;
        largest) answers "$big" 2147483647 y ;;
      esac
      if [[ $k == dd ]]; then
        read -r t m c < <(timed dd if=/dev/zero of=dd.raw bs=1M count=$((big * big)) iflag=count_bytes conv=fdatasync)
      elif [[ $k == default ]]; then
        read -r t m c < <(timed "$exe" < answers.txt)
      elif [[ $k == before ]]; then
        read -r t m c < <(timed "$before" < answers.txt)
      else
        read -r t m c < <(timed taskset -c "$(IFS=,; echo "${cpus[*]:0:k}")" "$exe" < answers.txt)
      fi
      echo "$t" >> "w_${plate}_$k"; echo "$c" >> "c_${plate}_$k"; echo "$m" >> "m_${plate}_$k"
      rm -f czp_*.raw dd.raw
    done < <(printf '%s\n' "${runs[@]}" | shuf)
  done
  printf '\n| plate |'
  for k in "${counts[@]}"; do printf ' %s |' "$k"; done
  printf ' %s (default) | dd | default / best | CPU default / one | peak MiB (default) |' "$avail"
  [[ -n $before ]] && printf ' before (default) | CPU before | now / before |'
  printf '\n|---|'
  for k in "${counts[@]}" default dd x x x ${before:+x x x}; do printf -- '---|'; done
  printf '\n'
  for plate in "${plates[@]}"; do
    local best='' wd c1 cd name
    case $plate in
      full) name=full ;; quarter) name="1/4 mode" ;; largest) name="1/4, factor 2^31-1" ;;
    esac
    printf '| %s |' "$name"
    for k in "${counts[@]}"; do
      t=$(median < "w_${plate}_$k")
      printf ' %s |' "$t"
      best=$(awk -v a="$t" -v b="$best" 'BEGIN {print (b == "" || a < b) ? a : b}')
    done
    wd=$(median < "w_${plate}_default"); c1=$(median < "c_${plate}_1"); cd=$(median < "c_${plate}_default")
    printf ' %s | %s | %s | %s / %s = %s | %s |' "$wd" "$(median < "w_${plate}_dd")" "$(ratio "$wd" "$best")" \
      "$cd" "$c1" "$(ratio "$cd" "$c1")" "$(sort -g "m_${plate}_default" | tail -1 | awk '{printf "%.1f", $1 / 1024}')"
    if [[ -n $before ]]; then
      tb=$(median < "w_${plate}_before")
      printf ' %s | %s | %s |' "$tb" "$(median < "c_${plate}_before")" "$(ratio "$wd" "$tb")"
    fi
    printf '\n'
  done
}

# Best of rounds of each benchmark's ns_per_pixel, alternating the builds.
kernel() {
  local bench before_bench
  bench=$(realpath "${KERNEL_BENCH:-$here/../build/bench/kernel_bench}")
  before_bench=${BEFORE_BENCH:+$(realpath "$BEFORE_BENCH")}
  [[ -x $bench ]] || { echo "kernel: no $bench (the test preset builds it)"; return; }
  printf '\n# kernel: ns per output pixel, best of %d runs\n' "$rounds"
  : > k_now; : > k_before
  for ((r = 0; r < rounds; r++)); do
    "$bench" --benchmark_filter='^(kernel|reference)' --benchmark_min_time=0.2 2>/dev/null |
      awk '/^(kernel|reference)/ {for (i = 2; i <= NF; i++) if ($i ~ /^ns_per_pixel=/) print $1, $i}' >> k_now
    if [[ -n $before_bench ]]; then
      "$before_bench" --benchmark_filter='^(kernel|reference)' --benchmark_min_time=0.2 2>/dev/null |
        awk '/^(kernel|reference)/ {for (i = 2; i <= NF; i++) if ($i ~ /^ns_per_pixel=/) print $1, $i}' >> k_before
    fi
  done
  # ns_per_pixel=123.4ps or 1.234ns: in ns.
  best() {
    awk '{v = $2; sub(/^ns_per_pixel=/, "", v); n = v + 0; if (v ~ /ps$/) n /= 1000; else if (v ~ /us$/) n *= 1000;
          if (!($1 in b) || n < b[$1]) b[$1] = n; if (!($1 in o)) o[$1] = ++k}
         END {for (x in b) printf "%d %s %.4f\n", o[x], x, b[x]}' "$1" | sort -n | cut -d' ' -f2-
  }
  if [[ -s k_before ]]; then
    printf '%-40s %9s %9s %8s\n' benchmark before now now/bef
    join -j1 <(best k_before | sort) <(best k_now | sort) |
      awk '{printf "%-40s %9.4f %9.4f %7.2fx\n", $1, $2, $3, $3 / $2}'
  else
    printf '%-40s %9s\n' benchmark now
    best k_now | awk '{printf "%-40s %9.4f\n", $1, $2}'
  fi
}

for situation in $situations; do
  "$situation"
done
