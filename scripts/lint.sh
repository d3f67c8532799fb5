#!/usr/bin/env bash
# Static analysis of src/, tests/, bench/ and fuzz/: clang-format (the style
# in .clang-format), clang-tidy (through run-clang-tidy, LINT_JOBS files at
# once, default: the processors this process may use, nproc) with the checks
# in .clang-tidy (tests/ and bench/ add their own .clang-tidy beside it) and
# cppcheck with the options below. Needs a configured build tree for the
# compile commands (default: build/, from `cmake --preset test`, whose
# commands hold the tests and benchmarks too). Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f $build/compile_commands.json ]] || { echo "no $build/compile_commands.json: configure first" >&2; exit 1; }

folders=(src tests bench fuzz)

# The sources this build compiles (the other platform's forms need its
# system headers), as the patterns run-clang-tidy takes: each file's own name
# in the compile commands, anchored and escaped.
mapfile -t sources < <(python3 -c '
import json, os, re, sys
roots = [os.path.realpath(folder) + os.sep for folder in sys.argv[2:]]
files = {e["file"] for e in json.load(open(sys.argv[1])) if any(os.path.realpath(e["file"]).startswith(r) for r in roots)}
print("\n".join("^" + re.escape(f) + "$" for f in sorted(files)))' "$build/compile_commands.json" "${folders[@]}")

mapfile -t formatted < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) | sort)
echo "== clang-format (${#formatted[@]} files)"
clang-format --dry-run -Werror "${formatted[@]}"

echo "== clang-tidy (${#sources[@]} files)"
run-clang-tidy -p "$build" -j "${LINT_JOBS:-$(nproc)}" -quiet "${sources[@]}"
# The fuzz target is built by the fuzz preset alone (clang, libFuzzer): its
# one source is checked with the flags it needs, the dialogue's headers.
if ! grep -q '/fuzz/' "$build/compile_commands.json"; then
  echo "== clang-tidy (fuzz/, without the fuzz preset's compile commands)"
  clang-tidy --quiet fuzz/*.cpp -- -std=c++20 -I src -I "$build/src"
fi

# The build tree's src/ holds the headers the build writes (the kernel list),
# its tests/ the tests' launcher.h; GoogleTest's macros are known to cppcheck
# through its library file.
echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --library=googletest --library=posix \
  --inline-suppr --error-exitcode=1 -q -I src -I "$build/src" -I tests -I "$build/tests" "${folders[@]}"
echo "lint: no findings"
