#!/usr/bin/env python3
"""What streams cost on inputs that never end or never come, and on a large
text, each scenario in a fresh interpreter:

1. /dev/zero: `Treebank.from_file("/dev/zero").trees()` dropped after 0.2 s;
   the process's RSS 1, 2, 3 and 4 s after the drop, and its peak (under an
   address-space limit of 6 GiB, where an allocation that fails ends the
   stream);
2. one long sentence: a file of one sentence of --sentence-mb MB, whose
   trees() stream is dropped 50 ms after it starts; the CPU the process uses
   from the drop on (sampled until it has used none for 0.5 s) and its peak
   RSS;
3. FIFOs without a writer: a stream over one more of them than the process
   has CPUs, dropped after 0.5 s; then the seconds until a new stream over
   three regular files gives its first tree (given up after 10 s);
4. a large text, once ASCII and once real treebanks in Russian, Arabic,
   Hindi, Chinese, Japanese and Hebrew (from --ud-data) repeated: the time of
   Treebank.from_string of --text-mb MB of UTF-8 and the peak RSS above the
   Python str while it runs, then the RSS above the str once two trees()
   streams over the treebank have each given a tree, and the peak until then;
   the median time and the largest RSS of --text-rounds fresh interpreters.

Usage: bench/input_bounds.py [--module-dir DIR] [--sentence-mb M] [--text-mb M]
                             [--text-rounds N] [--ud-data DIR]
The module comes from DIR (default: build/python, or the python folder of
QUORINDALE_BUILD_DIR), so that an older build can be measured beside a newer
one. Needs a CPython >= 3.12; files are made under /tmp and deleted.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORINDALE_BUILD_DIR", os.path.join(ROOT, "build"))

PRELUDE = """
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
from quorindale import Treebank

def status(field):
    with open("/proc/self/status") as lines:
        return int(next(l for l in lines if l.startswith(field + ":")).split()[1]) * 1024

def cpu_seconds():
    with open("/proc/self/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

args = json.loads(sys.argv[2])
"""

DEV_ZERO = """
size = status("VmSize")
resource.setrlimit(resource.RLIMIT_AS, (size + 6 * 2**30, resource.RLIM_INFINITY))
stream = Treebank.from_file("/dev/zero").trees()
time.sleep(0.2)
del stream
dropped = time.monotonic()
samples = []
for second in (1, 2, 3, 4):
    time.sleep(max(0.0, dropped + second - time.monotonic()))
    samples.append(status("VmRSS"))
print(json.dumps({"rss": samples, "peak": status("VmHWM")}))
"""

LONG_SENTENCE = """
stream = Treebank.from_file(args["path"]).trees()
time.sleep(0.05)
del stream
dropped_cpu = cpu_seconds()
last, quiet_since = dropped_cpu, time.monotonic()
while time.monotonic() - quiet_since < 0.5:
    time.sleep(0.05)
    now = cpu_seconds()
    if now != last:
        last, quiet_since = now, time.monotonic()
print(json.dumps({"cpu": last - dropped_cpu, "peak": status("VmHWM")}))
"""

FIFOS = """
fifos = []
for i in range(len(os.sched_getaffinity(0)) + 1):
    fifos.append(os.path.join(args["folder"], "fifo%d" % i))
    os.mkfifo(fifos[-1])
stream = Treebank.from_files(fifos).trees()
time.sleep(0.5)
del stream
start = time.monotonic()
regular = Treebank.from_files(args["files"]).trees()
next(regular)
print(json.dumps({"first_tree": time.monotonic() - start}))
"""

TEXT = """
if args["files"]:
    unit = "".join(open(path, encoding="utf-8").read() for path in args["files"])
else:
    unit = "\\n".join(["1\\tw\\tw\\tX\\t_\\t_\\t0\\troot\\t_\\t_",
                      "2\\tv\\tv\\tX\\t_\\t_\\t1\\tdep\\t_\\t_", "", ""])
text = unit * (args["mb"] * 10**6 // len(unit.encode()))
del unit
utf8 = len(text.encode())
base = status("VmRSS")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # VmHWM from here on
start = time.perf_counter()
treebank = Treebank.from_string(text)
seconds = time.perf_counter() - start
made = status("VmHWM") - base
streams = [treebank.trees(), treebank.trees()]
for stream in streams:
    next(stream)
print(json.dumps({"utf8": utf8, "ascii": text.isascii(), "seconds": seconds, "made": made,
                  "held": status("VmRSS") - base, "peak": status("VmHWM") - base}))
"""

# Real treebanks whose words are mostly characters of two UTF-8 bytes
# (Cyrillic, Arabic, Hebrew) or three (Devanagari, Han, kana).
NON_ASCII = ["UD_Russian-GSD/ru_gsd-ud-test.conllu", "UD_Arabic-PUD/ar_pud-ud-test.conllu",
             "UD_Hindi-PUD/hi_pud-ud-test.conllu", "UD_Chinese-GSD/zh_gsd-ud-test.conllu",
             "UD_Japanese-GSD/ja_gsd-ud-test.conllu", "UD_Hebrew-HTB/he_htb-ud-test.conllu"]


def run(code, module_dir, args, timeout):
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + code, module_dir, json.dumps(args)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return {"failed": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def write_long_sentence(path, mb):
    """A root word, then dependents of it (the reader does not ask that IDs
    count up) to `mb` MB, then the blank line."""
    block = b"2\tw\tw\tX\t_\t_\t1\tdep\t_\t_\n" * 40000
    with open(path, "wb") as out:
        out.write(b"1\tw\tw\tX\t_\t_\t0\troot\t_\t_\n")
        for _ in range(mb * 10**6 // len(block)):
            out.write(block)
        out.write(b"\n")


def gb(n):
    return "%.2f GB" % (n / 1e9)


def mb(n):
    return "%.0f MB" % (n / 1e6)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", default=os.path.join(BUILD, "python"))
    parser.add_argument("--sentence-mb", type=int, default=532)
    parser.add_argument("--text-mb", type=int, default=300)
    parser.add_argument("--text-rounds", type=int, default=3)
    parser.add_argument("--ud-data", default=os.path.join(os.path.dirname(ROOT), "shared", "data",
                                                          "ud"))
    options = parser.parse_args()
    module = os.path.abspath(options.module_dir)
    print("module:", module)

    zero = run(DEV_ZERO, module, {}, 60)
    print("/dev/zero dropped after 0.2 s, RSS 1-4 s later:",
          "hung" if zero is None else zero.get("failed") or
          "%s (peak %s)" % (", ".join(map(gb, zero["rss"])), gb(zero["peak"])))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "sentence.conllu")
        write_long_sentence(path, options.sentence_mb)
        long = run(LONG_SENTENCE, module, {"path": path}, 120)
        print("%d MB one-sentence file dropped after 50 ms:" % options.sentence_mb,
              "hung" if long is None else long.get("failed") or
              "%.2f s CPU after the drop, peak RSS %s" % (long["cpu"], gb(long["peak"])))
        os.remove(path)

        files = []
        for i in range(3):
            files.append(os.path.join(folder, "regular%d.conllu" % i))
            with open(files[-1], "w") as out:
                out.write("1\tw\tw\tX\t_\t_\t0\troot\t_\t_\n\n")
        fifos = run(FIFOS, module, {"folder": folder, "files": files}, 10)
        print("writerless FIFOs dropped, then a regular stream's first tree:",
              "none within 10 s" if fifos is None else fifos.get("failed") or
              "%.3f s" % fifos["first_tree"])

    for name, files in (("ASCII", []),
                        ("non-ASCII", [os.path.join(options.ud_data, f) for f in NON_ASCII])):
        rounds = [run(TEXT, module, {"mb": options.text_mb, "files": files}, 300)
                  for _ in range(options.text_rounds)]
        failed = next(("hung" if r is None else r["failed"] for r in rounds
                       if r is None or "failed" in r), None)
        if failed:
            print("two streams over a %d MB %s text:" % (options.text_mb, name), failed)
            continue
        seconds = sorted(r["seconds"] for r in rounds)
        print("two streams over a %d MB %s text (%s of UTF-8):" % (
                  options.text_mb, name, mb(rounds[0]["utf8"])),
              "from_string %.3f s (median of %d, best %.3f s), peak %s above the str;"
              % (seconds[len(seconds) // 2], len(seconds), seconds[0],
                 mb(max(r["made"] for r in rounds))),
              "streams hold %s above the str, peak %s" % (
                  mb(max(r["held"] for r in rounds)), mb(max(r["peak"] for r in rounds))))


if __name__ == "__main__":
    main()
