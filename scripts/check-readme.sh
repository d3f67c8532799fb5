#!/usr/bin/env bash
# Runs the README's commands as a reader would, in a scratch directory, with
# the program of a built tree as ./build/vorlane and a scratch HOME:
#   - every line of each ```sh block is one command, run in order in the same
#     directory with no standard input; a line whose program is not
#     installed (vips, ImageMagick) is skipped, and said so;
#   - `cmake --workflow --preset NAME` is checked only for its name among the
#     workflow presets: the tests run inside the test workflow, and CI runs
#     both of the README's workflows for real;
#   - the ```console transcript is the program's output for the answers
#     typed in it, the answers taken out of the prompt lines;
#   - the sums memo.txt lists for checking a plate are the sums
#     tests/plate_sums_test.cpp holds for the same plates.
#   scripts/check-readme.sh BUILD_DIR     the tree holding the program
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-readme.sh BUILD_DIR}" && pwd)
[[ -x $build/vorlane ]] || { echo "no program at $build/vorlane" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run" "$work/home" "$work/shims"
ln -s "$build" "$work/run/build"

# cmake: the workflow commands by their names, the rest the real cmake.
real_cmake=$(command -v cmake)
workflows=$(cd "$root" && "$real_cmake" --workflow --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')
cat > "$work/shims/cmake" <<EOF
#!/usr/bin/env bash
if [[ \$1 == --workflow && \$2 == --preset && \$# == 3 ]]; then
  grep -qx -- "\$3" <<'NAMES' && exit 0
$workflows
NAMES
  echo "no workflow preset '\$3' in CMakePresets.json" >&2
  exit 1
fi
exec "$real_cmake" "\$@"
EOF
chmod +x "$work/shims/cmake"

# Whether the program a command line starts is there to run.
installed() {
  case $1 in
    ./*) [[ -x $work/run/$1 ]] ;;
    '{' | '(' | echo | printf | cd) return 0 ;;
    *) command -v "$1" > /dev/null && { "$1" -version > /dev/null 2>&1 || "$1" --version > /dev/null 2>&1; } ;;
  esac
}

# The blocks of one language, each line as a record, blocks apart by an
# empty record.
blocks() {
  awk -v lang="$1" '
    /^```/ { if (inside) { inside = 0; print ""; next } if ($0 == "```" lang) inside = 1; next }
    inside { print }' "$root/README.md"
}

ran=0
skipped=0
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  read -r first _ <<< "${line#[\{(] }"
  if ! installed "$first"; then
    echo "skipped, $first is not installed: $line"
    skipped=$((skipped + 1))
    continue
  fi
  echo "\$ $line"
  if ! (cd "$work/run" && HOME=$work/home PATH=$work/shims:$PATH bash -euo pipefail -c "$line" < /dev/null > "$work/out" 2>&1); then
    cat "$work/out"
    echo "README command failed: $line" >&2
    exit 1
  fi
  ran=$((ran + 1))
done < <(blocks sh)
((ran)) || { echo "found no commands in README.md" >&2; exit 1; }

cd "$root"
# The transcript: the text after "$ vorlane" up to the shell's closing "$".
python3 - "$work" <<'EOF'
import re, subprocess, sys, pathlib
work = pathlib.Path(sys.argv[1])
text = pathlib.Path("README.md").read_text()
transcript = next(b for b in re.findall(r"^```console\n(.*?)^```", text, re.S | re.M) if b.startswith("$ vorlane\n"))
shown = transcript[len("$ vorlane\n"):]
assert shown.endswith("$\n"), "the transcript ends with the shell's prompt"
shown = shown[:-2]
prompt = re.compile(r"^(    [^\n]*?\? \[y/N\]       : |    Image size \[Pixel\]    : |    Factor \[see memo\.txt\] : )(.*)\n", re.M)
answers = [m.group(2) for m in prompt.finditer(shown)]
expected = prompt.sub(lambda m: m.group(1), shown)
assert len(answers) == 4, f"four answers in the transcript, found {answers}"
out = subprocess.run([str(work / "run/build/vorlane")], input="".join(a + "\n" for a in answers),
                     capture_output=True, text=True, cwd=work / "run", check=True).stdout
if out != expected:
    sys.exit(f"the transcript is not the program's output for {answers}:\n{out!r}\n{expected!r}")
print(f"transcript: the program's output for {answers}")
EOF

# memo.txt's sums against the test's table: "SUM  czp_SSSSS_SSSSS_FF.raw"
# lines under a heading naming the mode ("full plate" or "1/4 mode") and
# the levels ("grey" or "black and white").
python3 - <<'EOF'
import re, sys
memo = open("memo.txt").read()
table = {}
for size, factor, quarter, bw, digest in re.findall(
        r'\{(\d+), (\d+), (true|false), (true|false), "([0-9a-f]{64})"\}', open("tests/plate_sums_test.cpp").read()):
    table[(int(size), int(factor), quarter == "true", bw == "true")] = digest
mode = None
listed = 0
for line in memo.splitlines():
    heading = re.match(r"^\s*(full plate|1/4 mode), (grey|black and white):\s*$", line)
    if heading:
        mode = (heading.group(1) == "1/4 mode", heading.group(2) == "black and white")
        continue
    entry = re.match(r"^\s*([0-9a-f]{64})  czp_(\d{5})_(\d{5})_(\d{2,})\.raw\s*$", line)
    if entry:
        if mode is None:
            sys.exit(f"memo.txt: a sum under no heading: {line.strip()}")
        key = (int(entry.group(2)), int(entry.group(4)), *mode)
        if table.get(key) != entry.group(1):
            sys.exit(f"memo.txt: the sum of {key} is not the one tests/plate_sums_test.cpp holds")
        listed += 1
if listed == 0:
    sys.exit("memo.txt lists no sums")
print(f"memo.txt: {listed} sums, each the test's")
EOF
echo "README: $ran commands ran, $skipped skipped"
