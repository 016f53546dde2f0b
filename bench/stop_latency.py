#!/usr/bin/env python3
"""How soon a stream's work stops once Python lets go of it, measured in
fresh interpreters:

1. after a drop: a search whose only match is in a small first file, with
   about 1 GB behind it (8 files, the last one gzip) that keeps every core
   busy for seconds (QUERY below), is dropped 0.3 s after it starts, with or
   without a first __next__ (which returns that match); prints the CPU the
   process then uses per second, sampled from /proc/self/stat from 0.5 s to
   2.5 s after the drop, beside the rate in the first 0.5 s after the drop
   and in the 0.3 s before it, and checks that the stream's files are
   closed;
2. Ctrl-C: SIGINT is sent 0.3 s into a __next__ that waits on a search that
   finds nothing in the same 1 GB; prints the time from the signal to the
   KeyboardInterrupt.

Each figure is given for ordered and unordered streams as the best and the
median of --rounds rounds, the scenarios interleaved in every round so that
a change of machine load hits them alike. The files are built under /tmp
from the real treebanks of ../shared/data/ud and deleted at the end.

Usage: bench/stop_latency.py [--rounds N] [--file-mb M]
Needs a CPython >= 3.12 and the module in build/python (QUORINDALE_BUILD_DIR
names another build directory).
"""

import argparse
import gzip
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The build directory and the real treebank files, as the other benchmark
# finds them.
from py_bench import BUILD, clean_ud_files

# Three words in order of which the first and the last head each other: no
# tree has that, so the matcher searches every sentence of the 1 GB in vain
# (some 30 MB/s per core, so that the work behind the first file lasts
# seconds even with every core on it); the one match is a sentence of the
# first file that is made that way.
QUERY = "MATCH { A []; B []; C []; A << B; B << C; A -> C; C -> A; }"
NEEDLE = "1\tQuorindalia\tq\tX\t_\t_\t3\tdep\t_\t_\n2\tis\tbe\tAUX\t_\t_\t0\troot\t_\t_\n" \
         "3\there\there\tADV\t_\t_\t1\tdep\t_\t_\n\n"

# What every scenario shares.
PRELUDE = """
import json, os, sys, time
sys.path.insert(0, %r)
import quorindale

def cpu_seconds():
    with open("/proc/self/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def descriptors():
    return len(os.listdir("/proc/self/fd"))
""" % os.path.join(BUILD, "python")

AFTER_DROP = """
paths, query, ordered, first = json.loads(sys.argv[1])
fds = descriptors()
start_cpu, start = cpu_seconds(), time.monotonic()
stream = quorindale.Treebank.from_files(paths).search(query, ordered)
if first:
    next(stream)
time.sleep(max(0.0, 0.3 - (time.monotonic() - start)))
busy = (cpu_seconds() - start_cpu) / (time.monotonic() - start)
dropped_cpu, dropped = cpu_seconds(), time.monotonic()
del stream
time.sleep(0.5)
cpu0, wall0 = cpu_seconds(), time.monotonic()
stopping = (cpu0 - dropped_cpu) / (wall0 - dropped)
time.sleep(2.0)
rate = (cpu_seconds() - cpu0) / (time.monotonic() - wall0)
print(json.dumps({"busy": busy, "stopping": stopping, "rate": rate,
                  "fds_left": descriptors() - fds}))
"""

CTRL_C = """
paths, query, ordered = json.loads(sys.argv[1])
stream = quorindale.Treebank.from_files(paths).search(query, ordered)
print("waiting", flush=True)
try:
    for _ in stream:
        pass
    print(json.dumps({"ended": time.monotonic()}))
except KeyboardInterrupt:
    print(json.dumps({"interrupted": time.monotonic()}))
"""


def make_inputs(folder, file_mb):
    """The small first file with the one match, and 8 files of `file_mb` MB
    of text behind it, the last one gzip."""
    sources = clean_ud_files()
    first = os.path.join(folder, "first.conllu")
    with open(first, "w", encoding="utf-8") as out:
        out.write(NEEDLE)
    with open(sources[0], "rb") as source:
        head = source.read(64 * 1024)
    with open(first, "ab") as out:
        out.write(head[:head.rfind(b"\n\n") + 2])
    chunk = b"".join(open(source, "rb").read() for source in sources)
    behind = []
    for i in range(8):
        path = os.path.join(folder, "part%d.conllu" % i)
        with open(path, "wb") as out:
            left = file_mb * 10**6
            while left > 0:
                piece = chunk if len(chunk) <= left else chunk[:chunk.rfind(b"\n\n", 0, left) + 2]
                out.write(piece)
                left -= len(chunk)
        behind.append(path)
    with open(behind[-1], "rb") as plain, gzip.open(behind[-1] + ".gz", "wb", 1) as packed:
        shutil.copyfileobj(plain, packed, 1 << 20)
    os.unlink(behind[-1])
    behind[-1] += ".gz"
    return first, behind


def run_after_drop(paths, ordered, first):
    process = subprocess.run(
        [sys.executable, "-c", PRELUDE + AFTER_DROP,
         json.dumps([paths, QUERY, ordered, first])],
        capture_output=True, text=True, timeout=120)
    if process.returncode != 0:
        sys.exit("after-drop scenario failed:\n" + process.stderr)
    return json.loads(process.stdout)


def run_ctrl_c(paths, ordered):
    process = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + CTRL_C, json.dumps([paths, QUERY, ordered])],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "waiting":
        sys.exit("Ctrl-C scenario failed:\n" + process.stderr.read())
    time.sleep(0.3)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    result = json.loads(out)
    if "interrupted" not in result:
        sys.exit("the stream ended before the KeyboardInterrupt:\n" + err)
    return result["interrupted"] - sent


def line(name, values, unit):
    return "%-28s best=%.3f median=%.3f %s  (%s)" % (
        name, min(values), statistics.median(values), unit,
        " ".join("%.3f" % v for v in values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--file-mb", type=int, default=128)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quorindale-stop-", dir="/tmp")
    try:
        first, behind = make_inputs(folder, args.file_mb)
        print("files: 1 small + %d of %d MB of text behind it (the last one gzip, %d MB on "
              "disk); load %s" % (len(behind), args.file_mb, os.path.getsize(behind[-1]) // 10**6,
                                  open("/proc/loadavg").read().split()[0]))
        drops = {}
        stopping = {}
        busy = {}
        latencies = {}
        for _ in range(args.rounds):
            for ordered in (True, False):
                mode = "ordered" if ordered else "unordered"
                for first_next in (True, False):
                    key = "%s, %s" % (mode, "first next" if first_next else "no next")
                    result = run_after_drop([first] + behind, ordered, first_next)
                    if result["fds_left"] != 0:
                        sys.exit("%s: %d files still open after the drop"
                                 % (key, result["fds_left"]))
                    drops.setdefault(key, []).append(result["rate"])
                    stopping.setdefault(key, []).append(result["stopping"])
                    busy.setdefault(key, []).append(result["busy"])
                latencies.setdefault(mode, []).append(run_ctrl_c(behind, ordered))
        print("CPU per second from 0.5 s to 2.5 s after the drop (medians of the first "
              "0.5 s after it and of the 0.3 s before it: stopping, busy):")
        for key, rates in drops.items():
            print("  " + line(key, rates, "s/s"), " stopping=%.2f busy=%.2f"
                  % (statistics.median(stopping[key]), statistics.median(busy[key])))
        print("Ctrl-C: seconds from SIGINT to KeyboardInterrupt:")
        for mode, values in latencies.items():
            print("  " + line(mode, values, "s"))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
