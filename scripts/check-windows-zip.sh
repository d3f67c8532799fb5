#!/usr/bin/env bash
# Unpacks the Windows zip into an empty folder and checks it:
#   - it holds vorlane.exe, README.txt, memo.txt, vorlane.txt and LICENSE,
#     the files its README lists, and nothing else: the README is the one
#     for Windows, vorlane.txt the man page as text, with every section;
#   - its texts have Windows' line endings (CR LF), and its Markdown
#     documents, should it hold any, link only to what it holds;
#   - vorlane.exe imports only the system's DLLs;
#   - run there alone under wine, as the README says (a Command Prompt, the
#     answers from a file), it writes the plate whose bytes x86-64 Linux
#     writes, and prints what the README's transcript shows for its answers.
# Needs unzip, wine, python3 and x86_64-w64-mingw32-objdump.
set -euo pipefail
zip=$(realpath "${1:?the zip from cpack -G ZIP}")
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
unzip -q "$zip"
cd vorlane-*-win64
ls
expected="LICENSE README.txt memo.txt vorlane.exe vorlane.txt"
held=$(ls | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[[ $held == "$expected" ]] || { echo "zip: holds '$held', not '$expected'"; exit 1; }
listed=$(sed -n 's/^  \([A-Za-z][A-Za-z.]*\)  .*/\1/p' README.txt | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[[ $listed == "$expected" ]] || { echo "zip: README.txt lists '$listed', the zip holds '$expected'"; exit 1; }
for f in README.txt memo.txt vorlane.txt LICENSE; do
  [[ $(grep -c $'\r$' "$f") == $(wc -l < "$f") && $(tail -c 1 "$f") == "" ]] ||
    { echo "zip: $f has lines that do not end in CR LF"; exit 1; }
done
if grep -Eq 'apt-get|man vorlane|README\.md' README.txt; then
  echo "zip: README.txt tells of another system: $(grep -E 'apt-get|man vorlane|README\.md' README.txt | head -1)"
  exit 1
fi
sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$here/man/vorlane.1" | while read -r section; do
  grep -qx "$section"$'\r' vorlane.txt || { echo "zip: vorlane.txt has no section $section"; exit 1; }
done
python3 "$here/scripts/check-doc-links.py" .
sh "$here/tests/check_system_dlls.sh" x86_64-w64-mingw32-objdump vorlane.exe

export WINEDEBUG=${WINEDEBUG:--all}
# The README's transcript: its indented block from the banner to the marks,
# the answers taken out of the prompt lines.
python3 - <<'EOF' > transcript.txt
import re
text = open("README.txt", newline="").read().replace("\r\n", "\n")
block = re.search(r"^(    \*\*\* Vorlane ver .*?=\[H\]= [^\n]*)\n", text, re.S | re.M).group(1)
shown = "\n".join(line[4:] for line in block.split("\n"))
prompt = re.compile(r"^(    [^\n]*?\? \[y/N\]       : |    Image size \[Pixel\]    : |    Factor \[see memo\.txt\] : )(.*)\n", re.M)
answers = [m.group(2) for m in prompt.finditer(shown)]
assert len(answers) == 4, f"four answers in the transcript, found {answers}"
open("answers.txt", "w", newline="").write("".join(a + "\r\n" for a in answers))
print(prompt.sub(lambda m: m.group(1), shown), end="")
EOF
wine cmd /c 'vorlane.exe < answers.txt' > console.txt
tr -d '\r' < console.txt > console-lf.txt
cmp -s console-lf.txt transcript.txt || { echo "zip: the README's transcript is not what vorlane.exe prints:"; diff transcript.txt console-lf.txt || true; exit 1; }
grep -q $'FileName      : czp_00510_00510_01.raw\r$' console.txt || { echo "zip: console lines do not end in CR LF"; exit 1; }
# The sum of this plate in tests/plate_sums_test.cpp.
want=b9e12778ea523cbd8a8a14ace21c3260a96468489c96c7487fa95fe4c18f274b
got=$(sha256sum czp_00510_00510_01.raw | cut -d' ' -f1)
[[ $got == "$want" ]] || { echo "zip: vorlane.exe wrote $got, not $want"; exit 1; }
echo "zip: runs alone, as its README says, same bytes"
