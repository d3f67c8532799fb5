#!/usr/bin/env bash
# The lines of src/ that the tests run: builds the coverage preset (gcov, the
# counters updated atomically, as the program's threads share them), runs
# every test and prints the figure of each file of src/ and of src/ as a
# whole (gcovr). COVERAGE_JOBS builds and tests that many at once (default:
# the processors this process may use, nproc).
#
# Some tests run a copy of the program as another user (when run by root);
# the copy writes its counts into the build tree as well. So the tree's
# folders get a default ACL that gives every user read and write on what is
# made in them, whatever the umask of the process that makes it: the counts
# files are written by root's runs and the other users' alike. A process
# ended by a signal writes no counts: lines only such runs reach are shown
# as not run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-coverage
jobs=${COVERAGE_JOBS:-$(nproc)}

command -v gcovr >/dev/null || { echo "coverage.sh needs gcovr (apt-get install gcovr)" >&2; exit 1; }
command -v setfacl >/dev/null || { echo "coverage.sh needs setfacl (apt-get install acl)" >&2; exit 1; }

cmake --preset coverage
cmake --build --preset coverage -j "$jobs"
# Counts of this run only.
find "$build" -name '*.gcda' -delete
find "$build" -type d -exec chmod a+rwx {} + -exec setfacl -d -m u::rwx,g::rwx,o::rwx {} +
status=0
ctest --preset coverage -j "$jobs" || status=$?

echo "== lines of src/ run by the tests"
gcovr --root . --filter 'src/' --print-summary "$build/src"
if ((status != 0)); then
  echo "coverage.sh: some tests failed (above): the figures are of a failing run" >&2
fi
exit $status
