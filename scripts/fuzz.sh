#!/usr/bin/env bash
# Runs the dialogue fuzz target for a bounded time from the checked-in seeds,
# FUZZ_JOBS processes at once (default: the processors this process may
# use, nproc; libFuzzer's fork mode, which stops at the first crash, time-out
# or memory limit, as a single process does).
# Build it first: cmake --workflow --preset fuzz
#   scripts/fuzz.sh [seconds]          default: 60
# New inputs go to a scratch corpus; the seeds are only read. A crash leaves
# its input in the current directory (crash-*) and exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
target=$root/build-fuzz/fuzz/dialogue_fuzz
[[ -x $target ]] || { echo "no $target: run 'cmake --workflow --preset fuzz' first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/fuzz.log
jobs=${FUZZ_JOBS:-$(nproc)}
parallel=()
if ((jobs > 1)); then
  parallel=(-fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
fi
mkdir "$work/corpus"
if ! "$target" "${parallel[@]}" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    "$work/corpus" "$root/fuzz/corpus/dialogue" > "$log" 2>&1; then
  tail -n 40 "$log"
  echo "fuzz: failed" >&2
  exit 1
fi
grep -E '^Done [0-9]+ runs|^#[0-9]+: cov' "$log" | tail -n 1 || tail -n 3 "$log"
echo "fuzz: no failures in ${seconds} s, $jobs at once"
