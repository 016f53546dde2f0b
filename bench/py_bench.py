#!/usr/bin/env python3
"""Times Treebank.trees(), filter() and search() from Python against the C++
stream alone (build/bench/stream_bench) on the same files, in the same run,
and prints the ratio Python / C++ for each (best of --repeat runs each).

With --threads N it times instead N Python threads, each iterating its own
stream over its own file (the first N files given), against the same N
streams iterated one after another on one thread, for trees() and search(),
and prints the ratio sequential / threaded, best and median of --repeat runs;
beside it, as the machine's ceiling at that moment, the same ratio for the
C++ streams (stream_bench) run as N processes at once.

Usage:
  bench/py_bench.py [--repeat N] [--query Q] [--unordered] FILE...
  bench/py_bench.py [--repeat N] [--query Q] [--unordered] --ud-repeat K
      (K copies of the real treebanks without enhanced dependencies, joined
       into one temporary file under /tmp that is deleted at the end)
  bench/py_bench.py [--repeat N] [--query Q] [--unordered] --threads N FILE...

Run it with an interpreter that finds the module (PYTHONPATH=build/python);
the default build directory is build/ beside this script's folder.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORINDALE_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))

import quorindale  # noqa: E402

# Few matches: the Python side converts almost nothing, so this measures the
# cost of the binding around the stream.
DEFAULT_QUERY = 'MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[iobj]-> N; }'


def clean_ud_files():
    data = os.path.join(os.path.dirname(ROOT), "shared", "data", "ud")
    files = []
    with open(os.path.join(data, "MANIFEST.tsv"), encoding="utf-8") as manifest:
        header = manifest.readline().rstrip("\n").split("\t")
        for line in manifest:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            if row["empty_node_lines"] == "0" and row["lines_with_enhanced_deps"] == "0":
                files.append(os.path.join(data, row["path"]))
    return files


def make_input(copies):
    handle, path = tempfile.mkstemp(prefix="quorindale-py-bench-", suffix=".conllu", dir="/tmp")
    with os.fdopen(handle, "wb") as out:
        for _ in range(copies):
            for source in clean_ud_files():
                with open(source, "rb") as f:
                    out.write(f.read())
    return path


def cxx_run(files, mode, query, ordered):
    command = [os.path.join(BUILD, "bench", "stream_bench"),
               "--ordered" if ordered else "--unordered"]
    if mode != "trees":
        command += ["--" + mode, query]
    line = subprocess.run(command + files, check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"(\w+)=(\S+)", line))
    return float(fields["seconds"]), int(fields["items"])


def python_run(files, mode, query, ordered):
    treebank = quorindale.Treebank.from_files(files)
    pattern = quorindale.compile_query(query)
    start = time.perf_counter()
    if mode == "trees":
        stream = treebank.trees(ordered)
    elif mode == "filter":
        stream = treebank.filter(pattern, ordered)
    else:
        stream = treebank.search(pattern, ordered)
    items = 0
    for _ in stream:
        items += 1
    return time.perf_counter() - start, items


def iterate(treebank, mode, pattern, ordered):
    stream = treebank.trees(ordered) if mode == "trees" else treebank.search(pattern, ordered)
    items = 0
    for _ in stream:
        items += 1
    return items


def sequential_run(files, mode, pattern, ordered):
    start = time.perf_counter()
    items = sum(iterate(quorindale.Treebank.from_file(f), mode, pattern, ordered) for f in files)
    return time.perf_counter() - start, items


def threaded_run(files, mode, pattern, ordered):
    counts = [0] * len(files)
    barrier = threading.Barrier(len(files) + 1)

    def work(k):
        treebank = quorindale.Treebank.from_file(files[k])
        barrier.wait()
        counts[k] = iterate(treebank, mode, pattern, ordered)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(files))]
    for thread in threads:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start, sum(counts)


def cxx_processes_run(files, mode, query, ordered):
    """The machine's ceiling: the same streams in C++, as separate processes
    all at once. Returns the wall time."""
    start = time.perf_counter()
    running = []
    for f in files:
        command = [os.path.join(BUILD, "bench", "stream_bench"),
                   "--ordered" if ordered else "--unordered"]
        if mode != "trees":
            command += ["--" + mode, query]
        running.append(subprocess.Popen(command + [f], stdout=subprocess.DEVNULL))
    for process in running:
        if process.wait() != 0:
            sys.exit(f"{mode}: stream_bench failed")
    return time.perf_counter() - start


def cxx_sequential_run(files, mode, query, ordered):
    return sum(cxx_run([f], mode, query, ordered)[0] for f in files)


def summary(name, sequential, parallel):
    best = min(sequential) / min(parallel)
    median = statistics.median(sequential) / statistics.median(parallel)
    return (f"{name} sequential_seconds best={min(sequential):.3f} "
            f"median={statistics.median(sequential):.3f} "
            f"parallel_seconds best={min(parallel):.3f} "
            f"median={statistics.median(parallel):.3f} "
            f"ratio best={best:.2f} median={median:.2f}")


def compare_threads(files, query, ordered, repeat):
    pattern = quorindale.compile_query(query)
    size = sum(os.path.getsize(f) for f in files)
    print(f"threads={len(files)} bytes={size} ordered={ordered} query={query!r}")
    for mode in ("trees", "search"):
        sequential, threaded, cxx_sequential, cxx_processes = [], [], [], []
        # Alternate them so that a change of machine load hits all alike.
        for _ in range(repeat):
            seconds, sequential_items = sequential_run(files, mode, pattern, ordered)
            sequential.append(seconds)
            seconds, threaded_items = threaded_run(files, mode, pattern, ordered)
            threaded.append(seconds)
            if sequential_items != threaded_items:
                sys.exit(f"{mode}: sequential gave {sequential_items} items, "
                         f"threaded {threaded_items}")
            cxx_sequential.append(cxx_sequential_run(files, mode, query, ordered))
            cxx_processes.append(cxx_processes_run(files, mode, query, ordered))
        print(f"{mode}: items={threaded_items} "
              + summary("python threads:", sequential, threaded))
        print(f"{mode}: the machine's ceiling, "
              + summary("C++ processes:", cxx_sequential, cxx_processes))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--query", default=DEFAULT_QUERY)
    parser.add_argument("--unordered", action="store_true")
    parser.add_argument("--ud-repeat", type=int, default=0)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.threads:
        if len(args.files) < args.threads:
            parser.error(f"--threads {args.threads} needs as many FILEs")
        compare_threads(args.files[:args.threads], args.query, not args.unordered, args.repeat)
        return
    temporary = make_input(args.ud_repeat) if args.ud_repeat else None
    files = args.files + ([temporary] if temporary else [])
    if not files:
        parser.error("give FILE... or --ud-repeat K")
    ordered = not args.unordered
    try:
        size = sum(os.path.getsize(f) for f in files)
        print(f"files={len(files)} bytes={size} ordered={ordered} query={args.query!r}")
        for mode in ("trees", "filter", "search"):
            best_cxx = best_py = float("inf")
            # Alternate the two so that a change of machine load hits both alike.
            for _ in range(args.repeat):
                seconds, cxx_items = cxx_run(files, mode, args.query, ordered)
                best_cxx = min(best_cxx, seconds)
                seconds, py_items = python_run(files, mode, args.query, ordered)
                best_py = min(best_py, seconds)
            if cxx_items != py_items:
                sys.exit(f"{mode}: C++ gave {cxx_items} items, Python {py_items}")
            print(f"{mode}: items={py_items} cxx_seconds={best_cxx:.3f} "
                  f"python_seconds={best_py:.3f} ratio={best_py / best_cxx:.2f}")
    finally:
        if temporary:
            os.unlink(temporary)


if __name__ == "__main__":
    main()
