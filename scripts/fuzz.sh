#!/usr/bin/env bash
# Runs the dialogue fuzz target for a bounded time from the checked-in seeds.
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
if ! "$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    "$work" "$root/fuzz/corpus/dialogue" > "$log" 2>&1; then
  tail -n 40 "$log"
  echo "fuzz: failed" >&2
  exit 1
fi
grep -E '^Done [0-9]+ runs' "$log" || tail -n 3 "$log"
echo "fuzz: no failures in ${seconds} s"
