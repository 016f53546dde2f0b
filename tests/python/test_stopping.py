"""Stopping a stream from Python: dropping its iterator stops its work at
once, and Ctrl-C reaches a __next__ that waits for an item. Each scenario
runs in a fresh interpreter, which the test kills if it hangs."""

import gzip
import json
import os
import tempfile
import unittest

from fixtures import run_scenario, scenario_result, word_line


def sentence(forms):
    return "\n".join(word_line(i + 1, form, form, "X", "_", "_", 0 if i == 0 else 1, "dep")
                     for i, form in enumerate(forms)) + "\n\n"


# 14 free variables, every solution rejected on a sentence of words "w": on a
# 30-word sentence the search would take longer than anyone waits (about
# 10^19 steps), while a sentence whose first word is not "w" passes at once.
ENDLESS = "MATCH { %s } EXCEPT { V0 [form=\"w\"]; }" % " ".join("V%d [];" % i for i in range(14))

# Streams of ENDLESS, dropped while they search; each entry is whether every
# file was closed and every thread but the main one fell asleep.
DROPPED = """
import json, os, sys, time
from quorindale import Treebank

paths, query = json.loads(sys.argv[1])

def descriptors():
    return len(os.listdir("/proc/self/fd"))

def others_asleep():
    for task in os.listdir("/proc/self/task"):
        if task == str(os.getpid()):
            continue
        try:
            with open("/proc/self/task/%s/stat" % task) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "R":
                    return False
        except FileNotFoundError:
            pass
    return True

def settles(condition):
    # True once `condition` has held for 20 samples in a row, within 60 s.
    in_a_row, deadline = 0, time.monotonic() + 60
    while in_a_row < 20 and time.monotonic() < deadline:
        in_a_row = in_a_row + 1 if condition() else 0
        time.sleep(0.01)
    return in_a_row == 20

baseline = descriptors()
results = []
for ordered in (True, False):
    for kind, first in (("filter", True), ("filter", False), ("search", False)):
        stream = getattr(Treebank.from_files(paths), kind)(query, ordered)
        if first:
            tree = next(stream)
            assert tree.word(0).form == "x", tree.word(0).form
        # Dropped once it searches several files.
        if not settles(lambda: descriptors() > baseline + 1):
            sys.exit("the stream never opened its files")
        del stream
        stopped = settles(lambda: descriptors() == baseline and others_asleep())
        results.append([ordered, kind, first, stopped])
print(json.dumps(results))
"""

# Ctrl-C while __next__ waits for trees that pipes have not delivered yet
# (ordered: one pipe, read by the producer; unordered: two, read on the
# pool): SIGINT comes from another thread once the main thread waits; then
# the rest is written and the iterator either goes on or is dropped. Prints,
# per mode and way on: what the interrupted call raised, the forms received
# (in order) and the descriptors left open at the end.
INTERRUPTED = """
import json, os, signal, sys, threading, time
from quorindale import Treebank

folder, first_half, second_half = json.loads(sys.argv[1])
main = threading.get_ident()

def next_item(stream):
    return next(stream)

def interrupt_when_waiting():
    while sys._current_frames()[main].f_code is not next_item.__code__:
        time.sleep(0.01)
    time.sleep(0.2)
    os.kill(os.getpid(), signal.SIGINT)

def open_writer(fifo):
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)

results = []
baseline = len(os.listdir("/proc/self/fd"))
for ordered in (True, False):
    for go_on in (True, False):
        fifos = [os.path.join(folder, "%s-%s-%d" % (ordered, go_on, i))
                 for i in range(1 if ordered else 2)]
        for fifo in fifos:
            os.mkfifo(fifo)
        stream = Treebank.from_files(fifos).trees(ordered)
        writers = [open_writer(fifo) for fifo in fifos]
        for i, writer in enumerate(writers):
            os.write(writer, first_half[i].encode())
        available = sum(half.count("\\n\\n") for half in first_half[:len(fifos)])
        received = [next(stream).word(0).form for _ in range(available)]
        interrupter = threading.Thread(target=interrupt_when_waiting)
        interrupter.start()
        try:
            received.append(next_item(stream).word(0).form)
            raised = None
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        interrupter.join()
        if not go_on:
            del stream
        for i, writer in enumerate(writers):
            os.write(writer, second_half[i].encode())
            os.close(writer)
        if go_on:
            received.extend(tree.word(0).form for tree in stream)
            del stream
        deadline = time.monotonic() + 60
        while len(os.listdir("/proc/self/fd")) > baseline and time.monotonic() < deadline:
            time.sleep(0.01)
        left = len(os.listdir("/proc/self/fd")) - baseline
        results.append([ordered, go_on, raised, received, left])
print(json.dumps(results))
"""

# A stream over /dev/zero, a line that never ends, dropped once its reader has
# taken 16 MB of it; then the growth of the process's RSS from 0.5 s after the
# drop to 1 s after it, and whether /dev/zero was closed. An address-space
# limit far above what the test needs keeps a reader that goes on from taking
# the machine's memory.
DEV_ZERO = """
import json, os, resource, sys, time
from quorindale import Treebank

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def descriptors():
    return len(os.listdir("/proc/self/fd"))

with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + 8 * 2**30, resource.RLIM_INFINITY))
baseline, fds = rss(), descriptors()
stream = Treebank.from_file("/dev/zero").trees()
deadline = time.monotonic() + 60
while rss() < baseline + 16 * 2**20 and time.monotonic() < deadline:
    time.sleep(0.001)
del stream
time.sleep(0.5)
settled = rss()
time.sleep(0.5)
print(json.dumps({"growth": rss() - settled, "open": descriptors() - fds}))
"""

# A stream over one more FIFO than the process has CPUs, none of which any
# writer opens, dropped after 0.5 s; then the seconds until a stream over
# regular files gives its first tree, its trees, and the descriptors left.
UNWRITTEN_FIFOS = """
import json, os, sys, time
from quorindale import Treebank

folder, files = json.loads(sys.argv[1])
fds = len(os.listdir("/proc/self/fd"))
fifos = []
for i in range(len(os.sched_getaffinity(0)) + 1):
    fifos.append(os.path.join(folder, "fifo%d" % i))
    os.mkfifo(fifos[-1])
stream = Treebank.from_files(fifos).trees()
time.sleep(0.5)
del stream
start = time.monotonic()
regular = Treebank.from_files(files).trees()
forms = [next(regular).word(0).form]
first = time.monotonic() - start
forms.extend(tree.word(0).form for tree in regular)
del regular
deadline = time.monotonic() + 60
while len(os.listdir("/proc/self/fd")) > fds and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"first": first, "forms": forms, "open": len(os.listdir("/proc/self/fd")) - fds}))
"""


class DroppedReaderTest(unittest.TestCase):
    def test_a_dropped_stream_inside_a_line_that_never_ends_stops_growing(self):
        result = scenario_result(self, run_scenario(DEV_ZERO, timeout=120))
        self.assertLess(result["growth"], 4 * 2**20)
        self.assertEqual(result["open"], 0, "/dev/zero left open")

    def test_fifos_without_a_writer_give_the_pool_back_once_dropped(self):
        with tempfile.TemporaryDirectory() as folder:
            files = []
            for form in ("a", "b", "c"):
                files.append(os.path.join(folder, form + ".conllu"))
                with open(files[-1], "w", encoding="utf-8") as out:
                    out.write(sentence([form]))
            result = scenario_result(
                self, run_scenario(UNWRITTEN_FIFOS, json.dumps([folder, files]), timeout=120))
        self.assertLess(result["first"], 1.0)
        self.assertEqual(result["forms"], ["a", "b", "c"])
        self.assertEqual(result["open"], 0, "files left open")


class DroppedStreamTest(unittest.TestCase):
    def test_a_dropped_search_stops_at_once_and_closes_its_files(self):
        with tempfile.TemporaryDirectory() as folder:
            endless = sentence(["w"] * 30)
            first, plain, packed = (os.path.join(folder, name)
                                    for name in ("first.conllu", "plain.conllu", "packed.gz"))
            with open(first, "w", encoding="utf-8") as out:
                out.write(sentence(["x"] + ["w"] * 13))
            with open(plain, "w", encoding="utf-8") as out:
                out.write(endless * 3)
            # Large enough that its decoding thread still reads ahead.
            with gzip.open(packed, "wt", encoding="utf-8") as out:
                out.write(endless * 10000)
            # Each listing of a path is a file of its own: more than the pool
            # reads at a time.
            paths = [first] + [plain, packed] * (len(os.sched_getaffinity(0)) + 1)
            result = scenario_result(
                self, run_scenario(DROPPED, json.dumps([paths, ENDLESS]), timeout=600))
        for ordered, kind, first, stopped in result:
            with self.subTest(ordered=ordered, kind=kind, first_next=first):
                self.assertTrue(stopped, "files left open or threads still running")


class InterruptTest(unittest.TestCase):
    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2,
                     "needs two pool threads, to read both pipes at once")
    def test_ctrl_c_reaches_a_waiting_next_and_leaves_the_stream_whole(self):
        first_half = ["".join(sentence(["a%d" % i]) for i in range(2)),
                      "".join(sentence(["b%d" % i]) for i in range(3))]
        second_half = ["".join(sentence(["a%d" % i]) for i in range(2, 5)),
                       "".join(sentence(["b%d" % i]) for i in range(3, 4))]
        a_forms = ["a%d" % i for i in range(5)]
        b_forms = ["b%d" % i for i in range(4)]
        with tempfile.TemporaryDirectory() as folder:
            process = run_scenario(
                INTERRUPTED, json.dumps([folder, first_half, second_half]), timeout=120)
        result = scenario_result(self, process)
        for ordered, go_on, raised, received, left in result:
            with self.subTest(ordered=ordered, go_on=go_on):
                self.assertEqual(raised, "KeyboardInterrupt")
                self.assertEqual(left, 0, "files left open")
                if not go_on:
                    continue
                # Every tree once, each pipe's in its order.
                if ordered:
                    self.assertEqual(received, a_forms)
                else:
                    self.assertEqual(sorted(received), sorted(a_forms + b_forms))
                    self.assertEqual([f for f in received if f[0] == "a"], a_forms)
                    self.assertEqual([f for f in received if f[0] == "b"], b_forms)


if __name__ == "__main__":
    unittest.main()
