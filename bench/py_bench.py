#!/usr/bin/env python3
"""Times Treebank.trees(), filter() and search() from Python against the C++
stream alone (build/bench/stream_bench) on the same files, in the same run,
and prints the ratio Python / C++ for each (best of --repeat runs each).

Usage:
  bench/py_bench.py [--repeat N] [--query Q] [--unordered] FILE...
  bench/py_bench.py [--repeat N] [--query Q] [--unordered] --ud-repeat K
      (K copies of the real treebanks without enhanced dependencies, joined
       into one temporary file under /tmp that is deleted at the end)

Run it with an interpreter that finds the module (PYTHONPATH=build/python);
the default build directory is build/ beside this script's folder.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--query", default=DEFAULT_QUERY)
    parser.add_argument("--unordered", action="store_true")
    parser.add_argument("--ud-repeat", type=int, default=0)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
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
