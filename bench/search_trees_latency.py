#!/usr/bin/env python3
"""py_search_trees seen from Python, measured in fresh interpreters:

1. Ctrl-C: 13 unconstrained variables on two 12-word trees, a search of tens
   of seconds that finds nothing; SIGINT comes from this script 0.5 s into
   the call, while another Python thread ticks (sleeps 1 ms, counts one).
   Prints the time from the signal to the KeyboardInterrupt, the ticks per
   second of the other thread during the call and its longest pause; then
   the same once more without a thread to be had (every start of a thread
   fails during the call, as under a tight address-space limit), where the
   call searches on the calling thread.
2. Ctrl-C inside one huge tree: the same two, on one tree of 20,000 words of
   120 letters "a" and "b", each distinct, with a regular expression that
   reads them slowly (`.*a.{20}`), so that the search is nearly all node
   tests, for some seconds. A build that does not look at its limits there
   ends the call (raising or returning) only once those tests are done.
3. Per call: py_search_trees([tree], pattern) with a Pattern object, on the
   first sentence of the bundled sample (12 words, one match),
   --calls calls in a row; microseconds per call.

Each figure is the best and the median of --rounds rounds. Given several
module folders (each holding a quorindale.abi3.so, such as an old build's
python/ folder copied aside), every round runs both scenarios with each of
them in turn, so that a change of machine load hits them alike.

Usage: bench/search_trees_latency.py [--rounds N] [--calls N] [MODULE_DIR...]
The default module folder is build/python (QUORINDALE_BUILD_DIR names
another build directory).
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORINDALE_BUILD_DIR", os.path.join(ROOT, "build"))
SAMPLE = os.path.join(ROOT, "tests", "data", "ud-sample", "de_gsd-ud-test-excerpt.conllu")
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from fixtures import NO_THREADS  # noqa: E402


def sentence(words):
    return "".join("%d\tw\tw\tX\t_\t_\t%d\tdep\t_\t_\n" % (i + 1, 0 if i == 0 else 1)
                   for i in range(words)) + "\n"


# 13 variables need 13 distinct words: no 12-word tree has a match, and the
# matcher tries every partial binding before it says so.
UNSOLVABLE = "MATCH { %s }" % " ".join("V%d [];" % i for i in range(13))
HUGE_TREE = [20000, 120]
HUGE_QUERY = "MATCH { A [form=/.*a.{20}/]; }"
SMALL_QUERY = 'MATCH { N [upos="NOUN"]; D [upos="DET"]; N -[det]-> D; }'

PRELUDE = """
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import quorindale
"""

CTRL_C = NO_THREADS + r"""
import random
text, huge, query, no_thread = json.loads(sys.argv[2])
if huge:
    # Too long for a command line.
    rng = random.Random(26)
    words, length = huge
    text = "".join("%d\t%s\t_\tX\t_\t_\t%d\tdep\t_\t_\n"
                   % (i + 1, "".join(rng.choices("ab", k=length)), 0 if i == 0 else 1)
                   for i in range(words)) + "\n"
trees = list(quorindale.Treebank.from_string(text).trees())
pattern = quorindale.compile_query(query)
ticks, running = [], True

def tick():
    while running:
        time.sleep(0.001)
        ticks.append(time.monotonic())

ticker = threading.Thread(target=tick)
ticker.start()
if no_thread:
    refuse_threads()
    if not threads_refused():
        sys.exit("a thread could still be started")
time.sleep(0.05)
start = time.monotonic()
print(json.dumps({"start": start}), flush=True)
try:
    quorindale.py_search_trees(trees, pattern)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
end = time.monotonic()
running = False
ticker.join()
during = [start] + [t for t in ticks if start < t < end] + [end]
print(json.dumps({"outcome": outcome, "end": end, "ticks": len(during) - 2,
                  "longest_pause": max(b - a for a, b in zip(during, during[1:]))}))
"""

PER_CALL = """
path, query, calls = json.loads(sys.argv[2])
tree = next(quorindale.Treebank.from_file(path).trees())
pattern = quorindale.compile_query(query)
assert len(list(quorindale.py_search_trees([tree], pattern))) == 1
best = float("inf")
for _ in range(5):
    started = time.perf_counter()
    for _ in range(calls):
        quorindale.py_search_trees([tree], pattern)
    best = min(best, (time.perf_counter() - started) / calls)
print(json.dumps({"per_call": best}))
"""


def run_ctrl_c(module_dir, no_thread, huge):
    if huge:
        text, query = None, HUGE_QUERY
    else:
        text, query = sentence(12) * 2, UNSOLVABLE
    process = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + CTRL_C, module_dir,
         json.dumps([text, HUGE_TREE if huge else None, query, no_thread])],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = process.stdout.readline()
    if not first:
        sys.exit("Ctrl-C scenario failed:\n" + process.communicate(timeout=600)[1])
    start = json.loads(first)["start"]
    time.sleep(max(0.0, start + 0.5 - time.monotonic()))
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=600)
    if process.returncode != 0:
        sys.exit("Ctrl-C scenario failed:\n" + err)
    result = json.loads(out)
    # Inside one huge tree a build that never looks at its limits returns
    # once the tree is searched, and KeyboardInterrupt comes right after.
    if result["outcome"] != "KeyboardInterrupt" and not huge:
        sys.exit("the call returned instead of raising KeyboardInterrupt")
    call = result["end"] - start
    return {"delay": result["end"] - sent, "ticks_per_s": result["ticks"] / call,
            "longest_pause": result["longest_pause"]}


def run_per_call(module_dir, calls):
    process = subprocess.run(
        [sys.executable, "-c", PRELUDE + PER_CALL, module_dir,
         json.dumps([SAMPLE, SMALL_QUERY, calls])],
        capture_output=True, text=True, timeout=600)
    if process.returncode != 0:
        sys.exit("per-call scenario failed:\n" + process.stderr)
    return json.loads(process.stdout)["per_call"]


def line(name, values, unit, scale=1.0):
    values = [v * scale for v in values]
    return "%-62s best=%.3f median=%.3f %s  (%s)" % (
        name, min(values), statistics.median(values), unit,
        " ".join("%.3f" % v for v in values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("module_dirs", nargs="*", default=[os.path.join(BUILD, "python")])
    args = parser.parse_args()
    modes = (("", False, False), ("no thread: ", True, False),
             ("one huge tree: ", False, True), ("one huge tree, no thread: ", True, True))
    figures = {d: {prefix + key: [] for prefix, _, _ in modes
                   for key in ("delay", "ticks_per_s", "longest_pause")}
               for d in args.module_dirs}
    for values in figures.values():
        values["per_call"] = []
    print("load %s" % open("/proc/loadavg").read().split()[0])
    for _ in range(args.rounds):
        for module_dir in args.module_dirs:
            for prefix, no_thread, huge in modes:
                for key, value in run_ctrl_c(module_dir, no_thread, huge).items():
                    figures[module_dir][prefix + key].append(value)
            figures[module_dir]["per_call"].append(run_per_call(module_dir, args.calls))
    for module_dir, values in figures.items():
        print(module_dir)
        for prefix, _, _ in modes:
            print("  " + line(prefix + "Ctrl-C: SIGINT to KeyboardInterrupt",
                              values[prefix + "delay"], "s"))
            # Best is the most ticks, the shortest pause.
            ticks = values[prefix + "ticks_per_s"]
            print("  %-62s most=%.0f median=%.0f /s  (%s)" % (
                "other thread's ticks during the call", max(ticks), statistics.median(ticks),
                " ".join("%.0f" % t for t in ticks)))
            print("  " + line("its longest pause", values[prefix + "longest_pause"], "ms", 1000))
        print("  " + line("py_search_trees, one small tree", values["per_call"], "us", 1e6))


if __name__ == "__main__":
    main()
