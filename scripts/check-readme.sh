#!/usr/bin/env bash
# Follows the README as a new user would, with the program of a built tree,
# and runs the man page's examples; fails where a reader would trip:
#   - the quick start runs alone, in a shell of its own as below: at most
#     five lines, from the copy of the source to its plate seen at 100 %;
#   - the README's other ```sh blocks run in order, line by line, in one shell with
#     a clean environment (env -i: a scratch HOME, the PATH a fresh login
#     gives), started in a scratch folder that stands for the clone, with
#     build/ the built tree. A line whose program is not installed (the
#     optional viewers) is skipped, and said so;
#   - `cmake --workflow --preset NAME` is checked only for its name among the
#     workflow presets (the tests run inside the test workflow, and CI runs
#     both of the README's workflows for real); `cmake --install` runs for
#     real, into the scratch HOME only; `sudo` runs its command as the user
#     running the check, and `apt-get install` is checked, not carried out:
#     every package is installed or known to apt (where apt has package
#     lists), the line starts with sudo, and the optional viewers the README
#     uses are on it;
#   - after the install block, in the same shell, `vorlane` and `man vorlane`
#     find what it installed, and the installed documents link only to what
#     is installed with them (scripts/check-doc-links.py); a prefix it
#     offers for every user (/usr/local) is on a login's PATH and man's;
#   - the plates and pictures land in a folder of the user's, not the clone;
#   - the viewing block leaves one picture of its own per command, holding
#     the plate's pixels (or, for `vips crop`, the part it names, at the
#     middle of the right edge as the words around it say), each
#     command with its size limit beside it (ImageMagick's as memo.txt
#     measures it, naming the first of the recommended sizes past it);
#     `display` opens its picture at 1:1 (a window of the picture's size,
#     under Xvfb);
#   - run as root, the same again as nobody, when nobody can read the tree;
#   - the ```console transcript is the program's output for the answers
#     typed in it, the answers taken out of the prompt lines;
#   - every viewing command of the README, memo.txt and the man page writes
#     a picture of its own, named after the plate's size, so that one that
#     fails at a larger size writes over no good picture;
#   - the sums memo.txt lists for checking a plate are the sums
#     tests/plate_sums_test.cpp holds for the same plates;
#   - every example of man/vorlane.1 does what its words say;
#   - docs/platforms.md counts the tests that need root as docs/building.md
#     does and its table lists them;
#   - the version the README and the man page name is the program's.
#   scripts/check-readme.sh BUILD_DIR     the tree holding the program
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-readme.sh BUILD_DIR}" && pwd)
[[ -x $build/vorlane ]] || { echo "no program at $build/vorlane" >&2; exit 1; }
work=$(mktemp -d)
manifest=$build/install_manifest.txt
manifest_owner=""
cleanup() {
  # cmake --install writes the list of what it installed into the build
  # tree: for nobody's run that one file was nobody's.
  if [[ -n $manifest_owner ]]; then chown "$manifest_owner" "$manifest" || true; fi
  rm -rf "$work"
  if [[ -n ${nobody_work:-} ]]; then rm -rf "$nobody_work"; fi
}
trap cleanup EXIT

real_cmake=$(command -v cmake)
workflows=$(cd "$root" && "$real_cmake" --workflow --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')
export root build real_cmake workflows

cat > "$work/check.py" <<'EOF'
import os, pathlib, re, shlex, shutil, subprocess, sys, zlib

root = pathlib.Path(os.environ["root"])
build = pathlib.Path(os.environ["build"])
fails = []
sys.stdout.reconfigure(line_buffering=True)


def fail(message):
    fails.append(message)
    print(f"FAIL: {message}", file=sys.stderr)


def done():
    if fails:
        sys.exit(f"{len(fails)} check(s) failed")


# --- pictures -------------------------------------------------------------

def read_picture(path):
    """(width, height, pixels) of an 8-bit grey PGM or PNG file."""
    data = pathlib.Path(path).read_bytes()
    pgm = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", data)
    if pgm:
        width, height = int(pgm.group(1)), int(pgm.group(2))
        pixels = data[pgm.end():]
        if len(pixels) != width * height:
            raise ValueError(f"{path}: {len(pixels)} bytes of pixels, not {width} x {height}")
        return width, height, pixels
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: neither PGM nor PNG ({len(data)} bytes)")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if header is None or not idat:
        raise ValueError(f"{path}: a PNG without {'IHDR' if header is None else 'IDAT'}")
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    if (depth, colour, interlace) != (8, 0, 0):
        raise ValueError(f"{path}: a PNG of depth {depth}, colour type {colour}, interlace {interlace}")
    raw = zlib.decompress(idat)
    rows, prior = [], bytearray(width)
    for y in range(height):
        kind = raw[y * (width + 1)]
        line = bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            a = line[x - 1] if x else 0
            b = prior[x]
            c = prior[x - 1] if x else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prior = line
    return width, height, b"".join(rows)


def part(pixels, width, left, top, w, h):
    return b"".join(pixels[(top + y) * width + left:(top + y) * width + left + w] for y in range(h))


def plate_of(name):
    m = re.fullmatch(r"czp_(\d{5})_(\d{5})_(\d{2,})\.raw", name)
    return (int(m.group(1)), int(m.group(3))) if m else None


# --- running lines in one shell -------------------------------------------

def words(line):
    try:
        return shlex.split(line, comments=True)
    except ValueError:
        return line.split()


def first_program(line):
    w = words(line)
    while w and w[0] in ("{", "(", "sudo", "!"):
        w = w[1:]
    return w[0] if w else ""


# Shell words and commands every system has, not probed for a version.
BUILTINS = {"echo", "printf", "cd", "export", "command", "type", "mkdir", "for", "[", "test"}


def installed(program, path, clone):
    if program in BUILTINS or re.match(r"^\w+=", program):
        return True  # a shell word, or a variable set
    if program in ("cmake", "apt-get") and shutil.which(program, path=path.split(":")[0]):
        return True  # the check's own stand-ins
    if program.startswith("./"):
        return os.access(clone / program, os.X_OK)
    found = shutil.which(program, path=path)
    if not found:
        return False
    if program == "vorlane":
        return True
    probe = lambda flag: subprocess.run([found, flag], capture_output=True, stdin=subprocess.DEVNULL,
                                        env={"PATH": path}, timeout=30).returncode == 0
    return probe("-version") or probe("--version")


def units(lines):
    """The commands of a block: each line alone when each is a whole command,
    else the block as one."""
    if all(subprocess.run(["bash", "-n", "-c", l], capture_output=True).returncode == 0 for l in lines):
        return [[l] for l in lines]
    return [lines]


SESSION_HEAD = r'''set -euo pipefail
snap() {
  find . -mindepth 1 -maxdepth 1 -printf '%f\t%y\t%s\t%T@\n' > "$SNAP/$1.files"
  pwd > "$SNAP/$1.cwd"
  { command -v vorlane || true; } > "$SNAP/$1.vorlane"
  { man -w vorlane 2> /dev/null || true; } > "$SNAP/$1.man"
}
# display: its window under Xvfb (or on $DISPLAY), its size written down
# once it stays the same (display makes the window, then sets its size).
show() {
  local out=$SNAP/$1.window
  shift
  local run='"$@" & pid=$!
    : > "$OUT"
    for i in $(seq 100); do
      sleep 0.1
      seen=$(xwininfo -root -tree 2> /dev/null | grep -m1 "ImageMagick:") || continue
      [[ $seen == "$(cat "$OUT")" ]] && break
      printf "%s\n" "$seen" > "$OUT"
    done
    kill $pid 2> /dev/null; wait $pid 2> /dev/null || true'
  if [[ -n ${DISPLAY:-} ]]; then
    OUT=$out bash -c "$run" show "$@"
  else
    OUT=$out xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$run" show "$@"
  fi
}
'''


def run_session(name, unit_list, clone, home, snap, path, runner, extra_env=None):
    """Runs the units in one bash (env -i) started in clone; a snapshot of
    the current folder before the first unit (0) and after each (k)."""
    skips, script = [], [SESSION_HEAD, f"cd {shlex.quote(str(clone))}", "snap 0"]
    for k, unit in enumerate(unit_list, 1):
        text = "\n".join(unit)
        program = first_program(unit[0])
        out = f'"$SNAP/{k}.out"'
        if not installed(program, path, clone):
            skips.append(f"skipped, {program} is not installed: {text}")
            script.append(f"echo skipped > {out}")
        elif program == "display":
            if not os.environ.get("DISPLAY") and not (shutil.which("xvfb-run", path=path)
                                                       and shutil.which("xwininfo", path=path)):
                skips.append(f"skipped, no DISPLAY and no xvfb-run and xwininfo: {text}")
                script.append(f"echo skipped > {out}")
            else:
                script.append(f"{{ show {k} {' '.join(shlex.quote(w) for w in words(text))}; }} > {out} 2>&1")
        else:
            script.append(f"{{\n{text}\n}} > {out} 2>&1")
        script.append(f"snap {k}")
    (snap / "session.sh").write_text("\n".join(script) + "\n")
    (snap / "session.sh").chmod(0o644)
    env = {"HOME": str(home), "PATH": path, "SNAP": str(snap), **(extra_env or {})}
    if os.environ.get("DISPLAY"):
        env["DISPLAY"] = os.environ["DISPLAY"]
    command = runner + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + \
        ["bash", "--noprofile", "--norc", str(snap / "session.sh")]
    status = subprocess.run(command, stdin=subprocess.DEVNULL, cwd="/").returncode
    ran = 0
    while (snap / f"{ran + 1}.cwd").exists():
        ran += 1
    for line in skips:
        print(f"  {name}: {line}")
    if status != 0:
        unit = unit_list[ran] if ran < len(unit_list) else ["(after the last command)"]
        out = snap / f"{ran + 1}.out"
        print(out.read_text() if out.exists() else "", end="")
        fail(f"{name}: command failed (exit {status}): " + "\n".join(unit))
    return ran, len(skips)


def listing(snap, k):
    entries = {}
    path = snap / f"{k}.files"
    for row in path.read_text().splitlines() if path.exists() else []:
        name, kind, size, stamp = row.split("\t")
        entries[name] = (kind, int(size), stamp)
    return entries


def new_files(snap, k):
    """The files that unit k made or changed in its folder."""
    if (snap / f"{k}.cwd").read_text() != (snap / f"{k - 1}.cwd").read_text():
        return []
    before, after = listing(snap, k - 1), listing(snap, k)
    return sorted(n for n, e in after.items() if e[0] == "f" and before.get(n) != e)


def check_pictures(name, unit_list, first, snap, ran):
    """Each unit from index first on makes one picture of its own, which
    holds the plate's pixels, or the part that vips crop names; display
    opens its picture at 1:1."""
    made = {}
    for k, unit in enumerate(unit_list, first):
        if k > ran:
            break
        text = unit[0]
        folder = pathlib.Path((snap / f"{k}.cwd").read_text().strip())
        if (snap / f"{k}.out").read_text() == "skipped\n":
            continue
        if first_program(text) == "display":
            window = (snap / f"{k}.window")
            shown = words(text)[-1]
            if not window.exists() or not window.read_text().strip():
                fail(f"{name}: display showed no window: {text}")
                continue
            geometry = re.search(r"\s(\d+)x(\d+)\+", window.read_text())
            width, height, _ = read_picture(folder / shown)
            if not geometry or (int(geometry.group(1)), int(geometry.group(2))) != (width, height):
                fail(f"{name}: display's window is not {width} x {height}, the picture at 1:1: "
                     f"{window.read_text().strip()}")
            else:
                print(f"  {name}: display shows {shown} at 1:1 ({width} x {height})")
            continue
        outputs = new_files(snap, k)
        if len(outputs) != 1:
            fail(f"{name}: not one picture made but {outputs or 'none'}: {text}")
            continue
        picture = outputs[0]
        if picture in made:
            fail(f"{name}: {picture} is written again, replacing the picture of: {made[picture]}")
        made[picture] = text
        sources = re.findall(r"czp_\d{5}_\d{5}_\d{2,}\.raw", text)
        try:
            width, height, pixels = read_picture(folder / picture)
            w = words(text)
            if w[:2] == ["vips", "crop"]:
                src_w, src_h, src = read_picture(folder / w[2])
                left, top, cw, ch = map(int, w[4:8])
                expected, size = part(src, src_w, left, top, cw, ch), (cw, ch)
                if (left + cw, top) != (src_w, src_h // 2 - ch // 2):
                    fail(f"{name}: the part is not at the middle of the right edge, as the words say: {text}")
            else:
                raw = (folder / sources[0]).read_bytes()
                expected, size = raw, (plate_of(sources[0])[0],) * 2
            if (width, height) != size or pixels != expected:
                fail(f"{name}: {picture} does not hold the pixels it should ({width} x {height}): {text}")
            else:
                print(f"  {name}: {picture}, {width} x {height}, holds the pixels it should")
        except (ValueError, IndexError, OSError, zlib.error) as e:
            fail(f"{name}: {picture} cannot be read ({e}): {text}")
    return made


def runs_vorlane(line):
    return re.search(r"(^|[|;&]\s*)(\S*/)?vorlane\b", line.split(" #")[0]) is not None


def check_runs_in_users_folder(name, lines, snap, ran, clone, home):
    """Each line that runs vorlane runs it in a folder of the user's home,
    not in the clone or the build tree."""
    for k, line in enumerate(lines, 1):
        if k <= ran and runs_vorlane(line):
            cwd = pathlib.Path((snap / f"{k - 1}.cwd").read_text().strip())
            if cwd == clone or clone in cwd.parents or cwd == build or build in cwd.parents \
                    or (cwd != home and home not in cwd.parents):
                fail(f"{name}: the README runs vorlane in {cwd}, not in a folder of the user's: {line}")


VIEWERS = ("printf", "rawtopgm", "vips", "convert", "display")


def picture_written(line):
    """The picture a viewing command writes (None for display), and the size
    of the plate it is made from: the raw file's, or for vips crop that of
    the picture it cuts."""
    w = words(line)
    program = first_program(line)
    if program == "display":
        return None, None
    if ">" in w:
        out = w[w.index(">") + 1]
    elif program == "convert":
        out = w[-1]
    elif program == "vips" and len(w) > 3:
        out = w[3]
    else:
        return None, None
    raw = re.search(r"czp_\d{5}_\d{5}_\d{2,}\.raw", line)
    if raw:
        size = plate_of(raw.group(0))[0]
    else:
        numbers = re.findall(r"\d+", w[2]) if len(w) > 2 else []
        size = int(numbers[0]) if numbers else None
    return out, size


def check_picture_names(name, lines):
    """Every viewing command writes a name of its own, which carries the
    plate's size: the same command for another size, where it may fail
    (ImageMagick past its limit), writes beside the good picture, not over
    it."""
    written = {}
    for line in lines:
        if first_program(line) not in VIEWERS or runs_vorlane(line):
            continue
        out, size = picture_written(line)
        if out is None:
            if first_program(line) != "display":
                fail(f"{name}: a viewing command whose picture this check cannot find: {line}")
            continue
        if out in written:
            fail(f"{name}: {out} is written twice, by '{written[out]}' and by '{line}'")
        written[out] = line
        if size is None or not re.search(rf"(?<!\d){size}(?!\d)", out):
            fail(f"{name}: {out} does not carry the plate's size ({size}) in its name: {line}")
    return written


def readme_blocks():
    text = (root / "README.md").read_text()
    section, blocks, inside = "", [], None
    for line in text.splitlines():
        if inside is None:
            if line.startswith("#"):
                section = line.lstrip("#").strip()
            m = re.match(r"^```(\w*)$", line)
            if m:
                inside = (m.group(1), [])
        elif line == "```":
            blocks.append((section, inside[0], inside[1]))
            inside = None
        else:
            inside[1].append(line)
    return text, blocks
EOF

# --- the README, as root or an ordinary user --------------------------------
cat > "$work/readme.py" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from check import *

name, session_dir, runner = sys.argv[2], pathlib.Path(sys.argv[3]), sys.argv[4:]
clone, home, snap, shims = (session_dir / d for d in ("run", "home", "snap", "shims"))
readme, blocks = readme_blocks()
login = subprocess.run(runner + ["env", "-i", f"HOME={home}", "bash", "-l", "-c", 'printf %s "$PATH"'],
                       capture_output=True, text=True, cwd="/").stdout or "/usr/bin:/bin"
path = f"{shims}:{login}"

every = [(section, line) for section, lang, lines in blocks if lang == "sh"
         for line in lines if line.strip() and not line.startswith("#")]

# 0. The quick start, alone in a shell of its own, as a reader who follows
# only it: at most five lines, from a copy of the source to a plate seen at
# 100 % (display at 1:1, its picture holding the plate's pixels).
quick = [line for section, line in every if section == "Quick start"]
q_name = f"{name}, quick start"
q_clone, q_home, q_snap = (session_dir / "quick" / d for d in ("run", "home", "snap"))
if not quick:
    fail(f"{name}: the README has no quick start")
else:
    if len(quick) > 5:
        fail(f"{q_name}: {len(quick)} lines, not at most five")
    q_ran, q_skipped = run_session(q_name, [[line] for line in quick], q_clone, q_home, q_snap, path, runner)
    print(f"  {q_name}: of its {len(quick)} commands {q_ran - q_skipped} ran, {q_skipped} skipped")
    check_runs_in_users_folder(q_name, quick, q_snap, q_ran, q_clone, q_home)
    plates = [k for k, line in enumerate(quick, 1) if runs_vorlane(line)]
    if not plates:
        fail(f"{q_name}: no plate made")
    elif first_program(quick[-1]) != "display" or plates[-1] == len(quick):
        fail(f"{q_name}: it does not end with its plate seen at 100 % (display)")
    else:
        check_pictures(q_name, [[line] for line in quick[plates[-1]:]], plates[-1] + 1, q_snap, q_ran)
    check_picture_names(q_name, quick)
    left = sorted(p.name for p in q_clone.iterdir() if p.name != "build")
    if left:
        fail(f"{q_name}: it leaves {left} in the clone")

sh = [(section, line) for section, line in every if section != "Quick start"]
unit_list = [[line] for _, line in sh]
if not unit_list:
    fail("found no commands in README.md")
    done()
ran, skipped = run_session(name, unit_list, clone, home, snap, path, runner)
print(f"  {name}: of the README's {len(unit_list)} commands {ran - skipped} ran, {skipped} skipped (PATH {login})")

# 1. The installed program and its man page, in the same shell.
install = [k for k, (_, line) in enumerate(sh, 1) if re.search(r"\bcmake --install\b", line)]
prefix_file = snap / "prefix"
if not install:
    fail(f"{name}: the README installs nothing (no cmake --install)")
elif not prefix_file.exists():
    fail(f"{name}: the README's install line did not run")
else:
    prefix = pathlib.Path(prefix_file.read_text().strip())
    section = sh[install[0] - 1][0]
    end = max(k for k, (s, _) in enumerate(sh, 1) if s == section)
    for k in range(end, ran + 1):
        program = (snap / f"{k}.vorlane").read_text().strip()
        page = (snap / f"{k}.man").read_text().strip()
        if program != str(prefix / "bin/vorlane") or page != str(prefix / "share/man/man1/vorlane.1.gz"):
            fail(f"{name}: after the README's '{section}' block, in the same shell, vorlane is "
                 f"'{program or 'not found'}' and man vorlane '{page or 'not found'}', "
                 f"not what cmake --install put into {prefix}")
            break
    else:
        print(f"  {name}: after '{section}', vorlane and man vorlane find {prefix}")
    # What is installed links only to what is installed with it.
    links = subprocess.run(["python3", str(root / "scripts/check-doc-links.py"), str(prefix / "share/doc/vorlane")],
                           capture_output=True, text=True)
    if links.returncode != 0:
        fail(f"{name}: the installed documents link to what is not installed:\n{links.stdout}{links.stderr}")
    else:
        print(f"  {name}: the documents in {prefix}/share/doc/vorlane link only to what is installed there")

# The other installs the README offers for every user (--prefix /usr/local):
# on every user's PATH and man's, as a fresh login has them here.
offered = set(re.findall(r"--prefix\s+(/[\w/.-]*\w)", readme))
if offered and shutil.which("manpath"):
    pages = subprocess.run(runner + ["env", "-i", f"PATH={login}", "manpath"], capture_output=True,
                           text=True, cwd="/").stdout.strip().split(":")
    for prefix in sorted(offered):
        if f"{prefix}/bin" not in login.split(":") or not {f"{prefix}/man", f"{prefix}/share/man"} & set(pages):
            fail(f"{name}: the README offers --prefix {prefix}, but a login's PATH is {login} "
                 f"and man reads {pages}")

# 3. The dependencies: pasted with sudo (or as root); the optional viewers the
# README uses on them.
apt = [line for _, line in sh if re.search(r"\bapt-get install\b", line)]
viewers = {"vips": "libvips-tools", "convert": "imagemagick", "display": "imagemagick",
           "rawtopgm": "netpbm", "pngtopnm": "netpbm"}
needed = {"g++", "cmake", "ninja-build", "libgtest-dev", "libbenchmark-dev"}  # the build and the tests
listed = {w for line in apt for w in words(line)[3:] if not w.startswith("-")}
optional = {w for line in apt if re.search(r"#.*optional", line) for w in words(line)[3:]}
used = {viewers[p] for p in (first_program(line) for _, line in sh) if p in viewers}
if not apt:
    fail(f"{name}: the README has no apt-get install line")
for line in apt:
    if not line.startswith("sudo "):
        fail(f"{name}: an apt-get line that does not start with sudo: {line}")
if apt and not re.search(r"apt-get needs root.{0,40}as root", readme, re.S):
    fail(f"{name}: the README does not say that apt-get needs root, and how as root")
if not needed <= listed - optional:
    fail(f"{name}: the apt-get lines leave out {sorted(needed - (listed - optional))} of the build")
if not used <= optional:
    fail(f"{name}: the optional apt-get line leaves out {sorted(used - optional)}, which the README uses")
if (snap / "apt").exists():
    print(f"  {name}: the apt-get lines name, each installed or known to apt: {' '.join((snap / 'apt').read_text().split())}")

# 4. The run in a folder of the user's, not the clone.
check_runs_in_users_folder(name, [line for _, line in sh], snap, ran, clone, home)
left = sorted(p.name for p in clone.iterdir() if p.name != "build")
if left:
    fail(f"{name}: the README leaves {left} in the clone")
stamp = session_dir / "stamp"
strays = sorted(str(p) for p in build.iterdir() if p.stat().st_mtime > stamp.stat().st_mtime
                and re.match(r"czp_|plate|part", p.name))
if strays:
    fail(f"{name}: the README leaves {strays} in the build tree (removed)")
    for stray in strays:
        os.remove(stray)

# 2. The viewing block.
view = [k for k, (s, _) in enumerate(sh, 1) if s.startswith("Viewing")]
if not view:
    fail(f"{name}: the README has no viewing commands")
else:
    recommended = [int(n) for n in re.findall(r"\d+", re.search(r"size mod 4 = 2 \(([\d,\s]+)\)", readme).group(1))]
    memo = (root / "memo.txt").read_text()
    memo_png = int(re.search(r"^\s*convert, PNG\s+(\d+)", memo, re.M).group(1))
    lines = [sh[k - 1][1] for k in view]
    check_picture_names(name, lines)
    for line in lines:
        program = first_program(line)
        if program == "display":
            continue
        limit = re.search(r"#.*?(any size|up to (\d+))", line)
        if not limit:
            fail(f"{name}: a viewing command without its size limit beside it: {line}")
        elif limit.group(2):
            named = int(limit.group(2))
            past = min(s for s in recommended if s > named)
            if program == "convert" and line.split("#")[0].rstrip().endswith(".png") and named != memo_png:
                fail(f"{name}: ImageMagick's PNG limit is {named} here, {memo_png} in memo.txt: {line}")
            if not re.search(rf"\b{past} fails", line):
                fail(f"{name}: '{line}' does not name {past}, the first size it recommends past {named}, "
                     "as failing")
    if not any(first_program(l) == "vips" and words(l)[1:2] == ["crop"] for l in lines):
        fail(f"{name}: the viewing block shows no vips crop of a part at 100 %")
    if not any(first_program(l) == "display" for l in lines):
        fail(f"{name}: the viewing block shows no viewer opening a picture at 1:1")
    check_pictures(name, [[sh[k - 1][1]] for k in view], view[0], snap, ran)
done()
EOF

# --- the man page's examples --------------------------------------------------
cat > "$work/man.py" <<'EOF'
import hashlib, sys
sys.path.insert(0, sys.argv[1])
from check import *

session_dir = pathlib.Path(sys.argv[2])
folder, home, snap = (session_dir / d for d in ("plates", "home", "snap"))
memo = (root / "memo.txt").read_text()
sums, mode = {}, None
for line in memo.splitlines():
    heading = re.match(r"^\s*(full plate|1/4 mode), (grey|black and white):\s*$", line)
    if heading:
        mode = (heading.group(1) == "1/4 mode", heading.group(2) == "black and white")
    entry = re.match(r"^\s*([0-9a-f]{64})  (czp_\S+)$", line)
    if entry and mode:
        sums[(entry.group(2), *mode)] = entry.group(1)


def unescape(line):
    out = re.sub(r"\\\(aq", "'", line)
    out = re.sub(r"\\\(dq", '"', out)
    out = out.replace("\\-", "-").replace("\\&", "").replace("\\ ", " ")
    out = out.replace("\\e", "\x00")
    if "\\" in out:
        raise ValueError(f"an escape this check does not know: {line}")
    return out.replace("\x00", "\\")


examples, section, inside = [], "", None
for line in (root / "man/vorlane.1").read_text().splitlines():
    if line.startswith(".SH "):
        section = line[4:].strip('"')
    elif line == ".EX":
        inside = []
    elif line == ".EE":
        examples.append((section, inside))
        inside = None
    elif inside is not None:
        inside.append(unescape(line))

check_picture_names("man page", [line for _, lines in examples for line in lines])
unit_list, owner = [], []
for n, (_, lines) in enumerate(examples):
    for unit in units(lines):
        unit_list.append(unit)
        owner.append(n)
shims = session_dir / "bin"
path = f"{shims}:/usr/local/bin:/usr/bin:/bin"
ran, skipped = run_session("man page", unit_list, folder, home, snap, path, [])
print(f"  man page: of its {len(unit_list)} example commands {ran - skipped} ran, {skipped} skipped")


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def output(k):
    return (snap / f"{k}.out").read_text()


def plate(size, factor, quarter, bw):
    """A plate of the program's own, in a folder of its own."""
    where = session_dir / f"plate-{size}-{factor}-{quarter}-{bw}"
    where.mkdir()
    answers = f"{size}\n{factor}\n{'y' if quarter else 'n'}\n{'y' if bw else 'n'}\n"
    subprocess.run([str(build / "vorlane")], input=answers.encode(), cwd=where, capture_output=True, check=True)
    return (where / f"czp_{size:05d}_{size:05d}_{factor:02d}.raw").read_bytes()


def ks(n):
    return [k for k, o in enumerate(owner, 1) if o == n]


checked = set()
for n, (section, lines) in enumerate(examples):
    text = "\n".join(lines)
    k = ks(n)
    if max(k) > ran:
        continue
    what = None
    if text == "printf '510\\n1\\nn\\nn\\n' | vorlane":
        what = "a 510 plate, factor 1, full, grey"
        ok = sha(folder / "czp_00510_00510_01.raw") == sums[("czp_00510_00510_01.raw", False, False)]
    elif text == "printf '1023\\n2\\ny\\ny\\n' | vorlane":
        what = "the upper-right quadrant of a 2046 plate, factor 2, black and white"
        whole = plate(2046, 2, False, True)
        ok = (folder / "czp_01023_01023_02.raw").read_bytes() == part(whole, 2046, 1023, 0, 1023, 1023)
    elif text.startswith("for size in "):
        sizes = text.split("\n")[0][len("for size in "):].split(";")[0].split()
        what = f"a batch of sizes {sizes}, each told done by its plate"
        said = output(k[0]).splitlines()
        after = listing(snap, k[-1])
        ok = all(re.search(rf"^{s} done", "\n".join(said), re.M) and
                 after.get(f"czp_{int(s):05d}_{int(s):05d}_01.raw", (0, 0))[1] == int(s) ** 2 for s in sizes)
        # A rejected size in the batch: exit status 0, and no "done" for it.
        rejected = session_dir / "rejected"
        rejected.mkdir()
        batch = text.replace("for size in ", "for size in 9 40000 ", 1)
        told = subprocess.run(["env", "-i", f"PATH={path}", "bash", "-c", batch], cwd=rejected,
                              capture_output=True, text=True).stdout
        for s in ("9", "40000"):
            if re.search(rf"^{s} done", told, re.M):
                fail(f"man page: the batch example says '{s} done' for the rejected size {s}:\n{told}")
    elif text.startswith("for quarter in n y"):
        what = "both modes of 1022, each moved aside"
        ok = sha(folder / "plate-1022-quarter-n.raw") == sums[("czp_01022_01022_01.raw", False, False)] and \
            sha(folder / "plate-1022-quarter-y.raw") == sums[("czp_01022_01022_01.raw", True, False)] and \
            not (folder / "czp_01022_01022_01.raw").exists()
    elif text == "sha256sum czp_00510_00510_01.raw":
        what = "the sum memo.txt lists"
        ok = output(k[0]).strip() == f"{sums[('czp_00510_00510_01.raw', False, False)]}  czp_00510_00510_01.raw"
    elif text.startswith("{ printf 'P5") and picture_written(text)[0]:
        what = "a PGM of the 510 plate"
        ok = read_picture(folder / picture_written(text)[0])[2] == (folder / "czp_00510_00510_01.raw").read_bytes()
    elif text.startswith("mkfifo czp_08190_08190_01.raw"):
        what = "the 8190 plate through a FIFO into sha256sum, no file left"
        ok = output(k[1]).split()[:1] == [sums[("czp_08190_08190_01.raw", False, False)]] and \
            not (folder / "czp_08190_08190_01.raw").exists()
    elif section == "VIEWING THE FILE":
        made = check_pictures("man page", [unit_list[i - 1] for i in k], k[0], snap, ran)
        what, ok = f"{len(made)} pictures of their own", len(made) == len(k) - \
            sum(output(i) == "skipped\n" for i in k)
    if what is None:
        fail(f"man page: an example this check has no rule for (add one): {text}")
    elif not ok:
        fail(f"man page: the example does not give {what}:\n{text}\n{''.join(output(i) for i in k)}")
    else:
        print(f"  man page: {what}")
done()
EOF

# The shims every README run has first on its PATH.
make_shims() {  # make_shims DIR SESSION_DIR
  cat > "$1/cmake" <<EOF
#!/usr/bin/env bash
if [[ \$1 == --workflow && \$2 == --preset && \$# == 3 ]]; then
  grep -qx -- "\$3" <<'NAMES' && exit 0
$workflows
NAMES
  echo "no workflow preset '\$3' in CMakePresets.json" >&2
  exit 1
fi
if [[ \$1 == --install ]]; then
  prefix=
  for ((i = 1; i < \$#; i++)); do
    [[ \${!i} == --prefix ]] && { j=\$((i + 1)); prefix=\${!j}; }
  done
  case \$prefix in
    "\$HOME"/*) printf '%s\n' "\$prefix" > "$2/snap/prefix" ;;
    *) echo "check-readme: cmake --install into '\$prefix', which is not in the home: not run" >&2; exit 1 ;;
  esac
fi
exec "$real_cmake" "\$@"
EOF
  cat > "$1/sudo" <<'EOF'
#!/usr/bin/env bash
# As the user running the check: its apt-get is the shim beside it.
exec "$@"
EOF
  cat > "$1/apt-get" <<EOF
#!/usr/bin/env bash
# Whether each package would install: installed, or known to apt.
[[ \$1 == install ]] || { echo "check-readme: apt-get \$1 is not checked" >&2; exit 1; }
shift
lists=\$(find /var/lib/apt/lists -name '*_Packages*' 2> /dev/null | head -n 1)
for p in "\$@"; do
  [[ \$p == -* ]] && continue
  echo "\$p" >> "$2/snap/apt"
  if dpkg-query -W -f '\${Status}' "\$p" 2> /dev/null | grep -q 'ok installed'; then
    echo "\$p: installed"
  elif [[ -n \$lists ]] && apt-cache show "\$p" > /dev/null 2>&1; then
    echo "\$p: to be installed"
  elif [[ -z \$lists ]] && command -v dpkg-query > /dev/null; then
    echo "\$p: not checked, apt has no package lists (apt-get update)"
  else
    echo "no package \$p" >&2
    exit 1
  fi
done
EOF
  chmod 755 "$1/cmake" "$1/sudo" "$1/apt-get"
}

# readme_run NAME DIR [RUNNER...]: the README's commands in DIR, as RUNNER.
readme_run() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir/run" "$dir/home" "$dir/snap" "$dir/shims" "$dir/quick/run" "$dir/quick/home" "$dir/quick/snap"
  ln -s "$build" "$dir/run/build"
  ln -s "$build" "$dir/quick/run/build"
  make_shims "$dir/shims" "$dir"
  touch -d '-1 second' "$dir/stamp"
  echo "README, as $name:"
  python3 "$work/readme.py" "$work" "$name" "$dir" "$@"
}

readme_run "$(id -un)" "$work/self"
if [[ $(id -u) == 0 ]]; then
  # An ordinary user's first hour too: nobody, with a home of its own.
  if ! command -v runuser > /dev/null || ! id nobody > /dev/null 2>&1; then
    echo "README, as nobody: skipped, no runuser or no user nobody here"
  elif runuser -u nobody -- test -r "$build/cmake_install.cmake" -a -x "$build/vorlane" -a -r "$root/memo.txt"; then
    nobody_work=$(mktemp -d)
    [[ -e $manifest ]] || : > "$manifest"
    manifest_owner=$(stat -c %u:%g "$manifest")
    chown nobody "$manifest"
    mkdir -p "$nobody_work/run" "$nobody_work/home" "$nobody_work/snap" "$nobody_work/shims" \
      "$nobody_work/quick/run" "$nobody_work/quick/home" "$nobody_work/quick/snap"
    chown -R nobody "$nobody_work/home" "$nobody_work/snap" "$nobody_work/quick/home" "$nobody_work/quick/snap"
    chmod 755 "$nobody_work" "$nobody_work/run" "$nobody_work/shims" "$nobody_work/quick" "$nobody_work/quick/run"
    readme_run nobody "$nobody_work" runuser -u nobody --
  else
    echo "README, as nobody: skipped, nobody cannot read $build (a tree only root may enter)"
  fi
fi

echo "man page examples:"
mkdir -p "$work/man/plates" "$work/man/home" "$work/man/snap" "$work/man/bin"
ln -s "$build/vorlane" "$work/man/bin/vorlane"
python3 "$work/man.py" "$work" "$work/man"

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
(work / "transcript").mkdir()
out = subprocess.run([str(work / "self/run/build/vorlane")], input="".join(a + "\n" for a in answers),
                     capture_output=True, text=True, cwd=work / "transcript", check=True).stdout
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
# memo.txt's viewing commands (its lines indented by four spaces); the count
# of the tests that need root in docs/platforms.md, against the one
# docs/building.md gives and the rows of its table; the version the README
# and the man page name, against the program's banner.
python3 - "$work" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from check import *

memo = [line[4:] for line in (root / "memo.txt").read_text().splitlines() if re.match(r"^    \S", line)]
written = check_picture_names("memo.txt", memo)
print(f"memo.txt: {len(written)} viewing commands, each writing a picture of its own, named after the plate's size")

NUMBERS = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen " \
    "sixteen seventeen eighteen nineteen twenty".split()


def count(word):
    return int(word) if word.isdigit() else NUMBERS.index(word.lower()) if word.lower() in NUMBERS else None


building = (root / "docs/building.md").read_text()
section = re.search(r"^### Tests that need root\n(.*?)(?=^#|\Z)", building, re.S | re.M)
stated = re.search(r"\b(\w+) tests need root", section.group(1)) if section else None
platforms = re.search(r"\b(\w+) tests that need root", (root / "docs/platforms.md").read_text())
if not stated or count(stated.group(1)) is None:
    fail("docs/building.md: no count of the tests that need root (\"N tests need root\" under \"Tests that need root\")")
elif not platforms or count(platforms.group(1)) is None:
    fail("docs/platforms.md: no count of the tests that need root (\"the N tests that need root\")")
else:
    rows = len(re.findall(r"^\| `", section.group(1), re.M))
    if count(stated.group(1)) != rows:
        fail(f"docs/building.md: '{stated.group(1)} tests need root', but its table lists {rows}")
    elif count(platforms.group(1)) != rows:
        fail(f"docs/platforms.md: '{platforms.group(1)} tests that need root', docs/building.md lists {rows}")
    else:
        print(f"docs: {rows} tests need root, in building.md and platforms.md")

banner = subprocess.run([str(build / "vorlane")], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                        cwd=sys.argv[1]).stdout.splitlines()[0]
version = re.fullmatch(r"\*\*\* Vorlane ver (\S+) \*\*\*", banner).group(1)
for document in ("README.md", "man/vorlane.1"):
    for named in re.findall(r"\*\*\* Vorlane ver [^*\n]* \*\*\*", (root / document).read_text()):
        if named != banner:
            fail(f"{document}: '{named}', but the program's first line is '{banner}'")
if f'"Vorlane {version}"' not in (root / "man/vorlane.1").read_text().split("\n", 1)[0]:
    fail(f"man/vorlane.1: its title line does not name Vorlane {version}")
print(f"README and man page: the version of the program's first line, {version}")
done()
EOF
echo "README, memo.txt and man page: as the reader would have them"
