"""A process that forks while its streams run: the parent loses nothing, and
its children neither hang nor crash. Each scenario runs in a fresh
interpreter, which the test kills if it hangs; every child dies of SIGALRM
if it hangs."""

import gzip
import json
import os
import shutil
import tempfile
import unittest

from fixtures import SKIP_NO_UD, clean_ud_files, run_scenario, scenario_result, ud_available

SAMPLE_EXCERPT = os.path.join(
    os.path.dirname(__file__), "..", "data", "ud-sample", "de_gsd-ud-test-excerpt.conllu"
)
# A regular expression on forms: the compiled expression keeps building its
# automaton on the parent's threads while they search, and the children
# search with the same Pattern object.
QUERY = 'MATCH { V [upos=/VERB|AUX/]; N [upos="NOUN" & form=/.*[aeiouə].?/]; V -> N; }'

# The parent runs three streams at a time, taking one item from each in
# turn, twice (six kinds of stream in all), and forks a child every
# `fork_every` items, right after each stream starts and from a second thread
# meanwhile. Each child advances an inherited iterator (which must fail at
# once), reads what the parent had handed out, runs a stream of its own to
# the end, then drops everything it inherited. The parent checks its items
# against a run without forks, and every child's exit status.
FORKING = """
import gc, json, os, random, signal, sys, threading, time, traceback, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
from quorindale import Treebank, compile_query

paths, own_paths, query, fork_every = json.loads(sys.argv[1])
pattern = compile_query(query)
ROUNDS = [[("search", True), ("trees", False), ("filter", True)],
          [("trees", True), ("filter", False), ("search", False)]]

def start(kind, ordered, files):
    treebank = Treebank.from_files(files)
    if kind == "trees":
        return treebank.trees(ordered)
    return getattr(treebank, kind)(pattern, ordered)

def key(kind, item):
    if kind == "search":
        tree, match = item
        return [tree.metadata.get("sent_id"), sorted(match.items())]
    return [item.metadata.get("sent_id"), len(item), item.word(0).form]

def run(kind, ordered, files):
    return [key(kind, item) for item in start(kind, ordered, files)]

def canonical(keys, ordered):
    return keys if ordered else sorted(keys, key=json.dumps)

expected = {(k, o): canonical(run(k, o, paths), o) for r in ROUNDS for k, o in r}
own_expected = {(k, o): sorted(run(k, o, own_paths), key=json.dumps) for r in ROUNDS for k, o in r}

def in_child(inherited, held, n):
    signal.alarm(60)
    for kind, stream in inherited:
        try:
            next(stream)
            return 10
        except BaseException as e:
            if type(e).__name__ != "PanicException":
                return 11
    for kind, item in held:
        key(kind, item)
    kind, ordered = [s for r in ROUNDS for s in r][n % 6]
    if sorted(run(kind, ordered, own_paths), key=json.dumps) != own_expected[(kind, ordered)]:
        return 12
    del inherited[:], held[:]
    gc.collect()
    return 0

children = []
forks = {"main": 0, "other": 0}
lock = threading.Lock()

def fork(inherited, held, source):
    with lock:
        n = forks["main"] + forks["other"]
        forks[source] += 1
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = in_child(list(inherited), list(held), n)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    with lock:
        children.append(pid)

statuses = []
def reap(keep):
    while True:
        with lock:
            if len(children) <= keep:
                return
            pid = children.pop(0)
        statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

shared = {"inherited": [], "held": []}
stop_other = threading.Event()
def other_thread():
    while not stop_other.wait(0.02):
        fork(shared["inherited"], shared["held"], "other")
        reap(4)

got = {}
for streams in ROUNDS:
    live = []
    for kind, ordered in streams:
        live.append((kind, ordered, start(kind, ordered, paths)))
        fork([(kind, s) for kind, _, s in live], [], "main")
    for kind, ordered, _ in live:
        got[(kind, ordered)] = []
    other = threading.Thread(target=other_thread)
    other.start()
    taken = 0
    while live:
        for entry in list(live):
            kind, ordered, stream = entry
            try:
                item = next(stream)
            except StopIteration:
                live.remove(entry)
                continue
            got[(kind, ordered)].append(key(kind, item))
            shared["held"] = (shared["held"] + [(kind, item)])[-8:]
            shared["inherited"] = [(k, s) for k, _, s in live]
            taken += 1
            if taken % fork_every == 0:
                fork(shared["inherited"], shared["held"], "main")
                reap(4)
    stop_other.set()
    other.join()
    stop_other.clear()
    shared["inherited"] = []
reap(0)
lost = {"%s %s" % k: len(expected[k]) - len(v)
        for k, v in got.items() if canonical(v, k[1]) != expected[k]}
print(json.dumps({"forks": forks, "failed": [s for s in statuses if s != 0], "children": len(statuses), "lost": lost,
                  "items": sum(len(v) for v in got.values())}))
"""

# A fork-context multiprocessing pool made while two streams run: its workers
# search with a Pattern object of the parent's and with query text, while the
# parent reads its streams to the end.
POOL = """
import json, multiprocessing, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
from quorindale import Treebank, compile_query

paths, own_paths, query = json.loads(sys.argv[1])
pattern = compile_query(query)

def count(path):
    return [sum(1 for _ in Treebank.from_file(path).search(pattern)),
            sum(1 for _ in Treebank.from_files([path, path]).filter(query, False))]

def streams():
    # Enough that both still read when the pool forks: their channels are full.
    return [Treebank.from_files(paths * 3).search(pattern, False),
            Treebank.from_files(paths * 3).trees()]

expected = [sum(1 for _ in stream) for stream in streams()]
expected_workers = [count(path) for path in own_paths] * 4
running = streams()
got = [1 for stream in running if next(stream)]
with multiprocessing.get_context("fork").Pool(3) as pool:
    result = pool.map_async(count, own_paths * 4)
    for i, stream in enumerate(running):
        got[i] += sum(1 for _ in stream)
    workers = result.get(timeout=120)
print(json.dumps({"parent": got == expected, "workers": workers == expected_workers}))
"""

# A signal handler forks while __next__ waits for a FIFO's writer, who has
# sent 6 of 60 trees and sends the rest only once the parent has forked. The
# handler forks only while the flag `waiting` is set: between setting it and
# calling next() the interpreter runs no handler, so the fork lands inside
# __next__. The child reports what that call gave; the parent reads on.
FORK_IN_NEXT = """
import json, os, signal, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
from quorindale import Treebank

fifo, sentence = json.loads(sys.argv[1])
parent = os.getpid()
forked = threading.Event()
state = {"waiting": False, "child": None}

def handler(signum, frame):
    if state["waiting"] and state["child"] is None:
        state["child"] = os.fork()
        if state["child"] != 0:
            forked.set()

def write():
    with open(fifo, "w") as out:
        out.write(sentence * 6)
        out.flush()
        forked.wait()
        out.write(sentence * 54)

writer = threading.Thread(target=write)
writer.start()
stream = Treebank.from_file(fifo).trees()
got = [next(stream) for _ in range(6)]
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
state["waiting"] = True
try:
    got.append(next(stream))
    outcome = "item"
except StopIteration:
    outcome = "StopIteration"
except BaseException as error:
    outcome = type(error).__name__
state["waiting"] = False
if os.getpid() != parent:
    os.write(1, (json.dumps({"child": outcome}) + "\\n").encode())
    os._exit(0)
signal.setitimer(signal.ITIMER_REAL, 0)
got.extend(stream)
writer.join()
status = os.waitpid(state["child"], 0)[1]
print(json.dumps({"parent": [outcome, len(got)], "child_status": os.waitstatus_to_exitcode(status)}))
"""


class ForkInASignalHandlerTest(unittest.TestCase):
    def test_a_child_forked_inside_next_gets_panic_exception_not_the_end(self):
        folder = tempfile.mkdtemp(prefix="quorindale-fork-")
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        sentence = "1\tw\tw\tX\t_\t_\t0\troot\t_\t_\n\n"
        process = run_scenario(FORK_IN_NEXT, json.dumps([fifo, sentence]), timeout=60)
        self.assertEqual(process.returncode, 0, process.stderr)
        lines = [json.loads(line) for line in process.stdout.splitlines()]
        self.assertIn({"child": "PanicException"}, lines)
        self.assertIn({"parent": ["item", 60], "child_status": 0}, lines)


@unittest.skipUnless(ud_available(), SKIP_NO_UD)
class ForkWhileStreamsRunTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorindale-fork-")
        self.addCleanup(shutil.rmtree, self.folder)

    def gzip_copy(self, path):
        copy = os.path.join(self.folder, os.path.basename(path) + ".gz")
        with open(path, "rb") as source, gzip.open(copy, "wb", compresslevel=1) as target:
            shutil.copyfileobj(source, target)
        return copy

    def test_the_parent_loses_nothing_and_every_child_ends_well(self):
        files = sorted(clean_ud_files(), key=os.path.getsize)[:8]
        paths = files[:6] + [self.gzip_copy(path) for path in files[6:]]
        own = [SAMPLE_EXCERPT, self.gzip_copy(SAMPLE_EXCERPT)]
        process = run_scenario(FORKING, json.dumps([paths, own, QUERY, 250]), timeout=600)
        result = scenario_result(self, process)
        self.assertEqual(result["lost"], {})
        self.assertGreater(result["forks"]["main"], 20)
        self.assertGreater(result["forks"]["other"], 5)
        self.assertEqual(result["children"], sum(result["forks"].values()))
        self.assertEqual(result["failed"], [], process.stderr)

    def test_a_fork_context_pool_made_while_streams_run_works(self):
        files = sorted(clean_ud_files(), key=os.path.getsize)[:6]
        paths = files[:5] + [self.gzip_copy(files[5])]
        own = [SAMPLE_EXCERPT, self.gzip_copy(SAMPLE_EXCERPT)]
        process = run_scenario(POOL, json.dumps([paths, own, QUERY]), timeout=300)
        self.assertEqual(scenario_result(self, process), {"parent": True, "workers": True})


if __name__ == "__main__":
    unittest.main()
