#!/usr/bin/env bash
# Static analysis of every folder of src/: clang-format (the style in
# .clang-format), clang-tidy (through run-clang-tidy, LINT_JOBS at once,
# default 2) with the checks in .clang-tidy and cppcheck with the options
# below. Needs a configured build tree for the
# compile commands (default: build/, from `cmake --preset release`).
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f $build/compile_commands.json ]] || { echo "no $build/compile_commands.json: configure first" >&2; exit 1; }

# The sources this build compiles (the other platform's forms need its
# system headers), as the patterns run-clang-tidy takes: each file's own name
# in the compile commands, anchored and escaped.
mapfile -t sources < <(python3 -c '
import json, os, re, sys
root = os.path.realpath("src")
files = {e["file"] for e in json.load(open(sys.argv[1])) if os.path.realpath(e["file"]).startswith(root + os.sep)}
print("\n".join("^" + re.escape(f) + "$" for f in sorted(files)))' "$build/compile_commands.json")

mapfile -t formatted < <(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) | sort)
echo "== clang-format (${#formatted[@]} files)"
clang-format --dry-run -Werror "${formatted[@]}"

echo "== clang-tidy (${#sources[@]} files)"
run-clang-tidy -p "$build" -j "${LINT_JOBS:-2}" -quiet "${sources[@]}"

# The build tree's src/ holds the headers the build writes (the kernel list).
echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --inline-suppr --error-exitcode=1 -q -I src -I "$build/src" src
echo "lint: no findings"
