#!/usr/bin/env python3
"""Whether a process that forks while its streams run loses anything: a
parent reads three streams at once (an ordered search, unordered trees and an
ordered filter) over about 1 GB in 10 files (8 plain, 2 gzip), taking one item
from each in turn, and forks a child every --fork-every items. Each child
advances a stream it inherited (which must raise at once), runs a stream of
its own over a small treebank to the end, and exits; it dies of SIGALRM if it
hangs. The same three streams run once more without forks, and every
stream's items are compared between the two runs: in order for the ordered
ones, as a multiset for the unordered one.

Prints per stream the items of both runs and whether they agree, then the
forks, the children that did not end well, and the time of both runs.
The files are built under /tmp from the real treebanks of ../shared/data/ud
and deleted at the end.

Usage: bench/fork_streams.py [--fork-every N] [--total-mb M]
Needs a CPython >= 3.12 and the module in build/python (QUORINDALE_BUILD_DIR
names another build directory).
"""

import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile

from py_bench import BUILD, clean_ud_files

QUERY = 'MATCH { V [upos=/VERB|AUX/]; N [upos="NOUN" & form=/.*[aeiou].?/]; V -> N; }'
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                      "ud-sample", "de_gsd-ud-test-excerpt.conllu")

# One run of the three streams, with or without forks; prints what it saw.
RUN = """
import collections, hashlib, json, os, signal, sys, time, warnings
sys.path.insert(0, %r)
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
from quorindale import Treebank, compile_query

paths, sample, query, fork_every = json.loads(sys.argv[1])
pattern = compile_query(query)
STREAMS = [("search", True), ("trees", False), ("filter", True)]

def start(kind, ordered, files):
    treebank = Treebank.from_files(files)
    if kind == "trees":
        return treebank.trees(ordered)
    return getattr(treebank, kind)(pattern, ordered)

def key(kind, item):
    if kind == "search":
        tree, match = item
        return "%%s %%d %%s" %% (tree.metadata.get("sent_id"), len(tree), sorted(match.values()))
    return "%%s %%d" %% (item.metadata.get("sent_id"), len(item))

own_expected = sum(1 for _ in start("search", False, [sample, sample]))

def child(inherited):
    signal.alarm(60)
    try:
        next(inherited)
        return 10
    except BaseException as e:
        if type(e).__name__ != "PanicException":
            return 11
    return 0 if sum(1 for _ in start("search", False, [sample, sample])) == own_expected else 12

children, failed, forks = [], [], 0
def reap(keep):
    while len(children) > keep:
        status = os.waitstatus_to_exitcode(os.waitpid(children.pop(0), 0)[1])
        if status != 0:
            failed.append(status)

began = time.monotonic()
live = [(kind, ordered, start(kind, ordered, paths)) for kind, ordered in STREAMS]
seen = {"%%s %%s" %% (kind, ordered): [0, hashlib.sha1(), collections.Counter()]
        for kind, ordered, _ in live}
taken = 0
while live:
    for entry in list(live):
        kind, ordered, stream = entry
        try:
            item = next(stream)
        except StopIteration:
            live.remove(entry)
            continue
        record = seen["%%s %%s" %% (kind, ordered)]
        record[0] += 1
        if ordered:
            record[1].update(key(kind, item).encode())
        else:
            record[2][key(kind, item)] += 1
        taken += 1
        if fork_every and taken %% fork_every == 0:
            forks += 1
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = child(stream)
                finally:
                    os._exit(code)
            children.append(pid)
            reap(4)
reap(0)
seconds = time.monotonic() - began
print(json.dumps({
    "streams": {name: [n, digest.hexdigest() if name.endswith("True") else
                       hashlib.sha1(json.dumps(sorted(counts.items())).encode()).hexdigest()]
                for name, (n, digest, counts) in seen.items()},
    "forks": forks, "failed": failed, "seconds": seconds}))
""" % os.path.join(BUILD, "python")


def make_files(folder, total_mb):
    """10 files of total_mb / 10 MB each, made of the real treebanks joined;
    the last two gzip-compressed."""
    sources = clean_ud_files()
    target = total_mb * 1024 * 1024 // 10
    paths = []
    for i in range(10):
        path = os.path.join(folder, "part%d.conllu" % i)
        written = 0
        with open(path, "wb") as out:
            while written < target:
                for source in sources[i % len(sources):] + sources[:i % len(sources)]:
                    with open(source, "rb") as text:
                        data = text.read()
                    out.write(data)
                    written += len(data)
                    if written >= target:
                        break
        if i >= 8:
            with open(path, "rb") as plain, gzip.open(path + ".gz", "wb", compresslevel=1) as packed:
                shutil.copyfileobj(plain, packed, 1 << 20)
            os.remove(path)
            path += ".gz"
        paths.append(path)
    return paths


def run(paths, fork_every):
    process = subprocess.run(
        [sys.executable, "-c", RUN, json.dumps([paths, SAMPLE, QUERY, fork_every])],
        capture_output=True, text=True, timeout=3600)
    if process.returncode != 0:
        sys.exit("the run ended abnormally:\n" + process.stderr[-4000:])
    return json.loads(process.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fork-every", type=int, default=1000)
    parser.add_argument("--total-mb", type=int, default=1024)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quorindale-fork-bench-")
    try:
        paths = make_files(folder, args.total_mb)
        size = sum(os.path.getsize(path) for path in paths) / 1e6
        print("input: %d files, %.0f MB on disk" % (len(paths), size))
        plain = run(paths, 0)
        forked = run(paths, args.fork_every)
        print("%-14s %12s %12s  %s" % ("stream", "no forks", "forks", "same items"))
        for name, (n, digest) in plain["streams"].items():
            m, other = forked["streams"][name]
            print("%-14s %12d %12d  %s" % (name, n, m, "yes" if (n, digest) == (m, other) else "NO"))
        print("forks: %d, children that did not end well: %d %s" % (
            forked["forks"], len(forked["failed"]), forked["failed"][:10]))
        print("time: %.1f s without forks, %.1f s with" % (plain["seconds"], forked["seconds"]))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
