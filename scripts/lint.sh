#!/usr/bin/env bash
# Static analysis of src/: clang-tidy with the checks in .clang-tidy and
# cppcheck with the options below. Needs a configured build tree for the
# compile commands (default: build/, from `cmake --preset release`).
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f $build/compile_commands.json ]] || { echo "no $build/compile_commands.json: configure first" >&2; exit 1; }

# The sources this build compiles: the other platform's forms need its
# system headers.
mapfile -t sources < <(python3 -c '
import json, os, sys
root = os.path.realpath("src")
files = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
print("\n".join(sorted(f for f in files if os.path.dirname(f) == root)))' "$build/compile_commands.json")

echo "== clang-tidy (${#sources[@]} files)"
clang-tidy -p "$build" --quiet "${sources[@]}"

echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --inline-suppr --error-exitcode=1 -q -I src src
echo "lint: no findings"
