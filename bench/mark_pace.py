#!/usr/bin/env python3
"""Whether the marks follow a slow drive.

For each size, runs the program (full plate, grey) in the current directory
with its console on a pipe, and notes when each mark shows; with --device,
also what the block device holding the directory has written at that moment
(/sys/block/DEV/stat), so that the marks ahead of the drive can be counted: a
mark is ahead while some of its 256 rows are not yet on the device. Then dd
writes the same bytes with conv=fdatasync, for the drive's own time. The
runs alternate, each file removed after its run and the directory synced.
Prints per program and size the medians over the rounds of the run's time
against dd's, the pauses between marks (median, longest, longest over
median) and the most marks ahead of the drive; the longest pause and the
most marks ahead are the worst of all rounds.

A slow drive, as root: ext4 on a loop device throttled by the block
controller, e.g. to 2 MB/s (cgroup v1 here; cgroup v2 has io.max):

  truncate -s 512M slow.img && mkfs.ext4 -q slow.img
  dev=$(losetup -f --show slow.img) && mount "$dev" /mnt/slow
  echo "$(lsblk -no MAJ:MIN "$dev" | tr -d ' ') 2097152" \\
      > /sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
  cd /mnt/slow && bench/mark_pace.py --device "${dev#/dev/}" 2000 4000 8000

  VORLANE=build/vorlane (default)  BEFORE=/other/vorlane (set beside it)
  ROUNDS=3 (default)
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sectors_written(device):
    """Sectors the device has written so far, or None without a device."""
    if device is None:
        return None
    with open(f"/sys/block/{device}/stat") as stat:
        return int(stat.read().split()[6])


def run_program(program, size, device):
    """The run's time, each mark's time and what the device had written then."""
    name = f"czp_{size:05d}_{size:05d}_01.raw"
    subprocess.run(["sync"], check=True)
    start_sectors = sectors_written(device)
    start = time.monotonic()
    run = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    run.stdin.write(f"{size}\n1\nn\nn\n".encode())
    run.stdin.close()
    marks = []
    figure_seen = False
    tail = b""
    while True:
        byte = run.stdout.read(1)
        if not byte:
            break
        tail = (tail + byte)[-7:]
        if tail == b" =[H]= ":
            figure_seen = True
        elif figure_seen and byte == b".":
            now = time.monotonic() - start
            written = None
            if device is not None:
                written = (sectors_written(device) - start_sectors) * 512
            marks.append((now, written))
    status = run.wait()
    elapsed = time.monotonic() - start
    if status != 0:
        sys.exit(f"{program} {size}: exit status {status}")
    os.remove(name)
    return elapsed, marks


def run_dd(size):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", "of=dd.raw", "bs=1M", f"count={size * size}",
                    "iflag=count_bytes", "conv=fdatasync"], check=True, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    os.remove("dd.raw")
    return elapsed


def marks_ahead(marks, size):
    """The most marks printed while some of their rows were not on the device."""
    mark_bytes = 256 * size
    worst = 0
    for k, (_, written) in enumerate(marks):
        worst = max(worst, k + 1 - written // mark_bytes)
    return worst


def main():
    parser = argparse.ArgumentParser(description="Whether the marks follow a slow drive.")
    parser.add_argument("--device", help="the block device that holds the current directory, e.g. loop0")
    parser.add_argument("sizes", nargs="+", type=int)
    args = parser.parse_args()
    programs = [("vorlane", os.path.realpath(os.environ.get("VORLANE", os.path.join(HERE, "..", "build", "vorlane"))))]
    if os.environ.get("BEFORE"):
        programs.append(("before", os.path.realpath(os.environ["BEFORE"])))
    rounds = int(os.environ.get("ROUNDS", "3"))
    print("| program | size | marks | run (s) | dd (s) | run / dd | pause median (s) | longest (s) "
          "| longest / median | most marks ahead |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for size in args.sizes:
        results = {label: [] for label, _ in programs}
        dd_times = []
        for _ in range(rounds):
            for label, program in programs:
                results[label].append(run_program(program, size, args.device))
            dd_times.append(run_dd(size))
        dd = statistics.median(dd_times)
        for label, _ in programs:
            times = [elapsed for elapsed, _ in results[label]]
            medians, longest, ratio, ahead = [], 0.0, 0.0, None
            for _, marks in results[label]:
                pauses = [b[0] - a[0] for a, b in zip(marks, marks[1:])]
                if pauses:
                    medians.append(statistics.median(pauses))
                    longest = max(longest, max(pauses))
                    ratio = max(ratio, max(pauses) / statistics.median(pauses))
                if args.device is not None:
                    ahead = max(ahead or 0, marks_ahead(marks, size))
            run = statistics.median(times)
            pause = statistics.median(medians) if medians else 0.0
            print(f"| {label} | {size} | {len(results[label][0][1])} | {run:.2f} | {dd:.2f} | {run / dd:.2f} "
                  f"| {pause:.3f} | {longest:.3f} | {ratio:.1f} | {'' if ahead is None else ahead} |")


if __name__ == "__main__":
    main()
