"""py_search_trees while a long search runs: another Python thread runs, a
signal's exception ends the call, a fork (by another thread or by a signal
handler) leaves a child that waits for nothing of its parent, and a signal
handler may search itself; all of it also without a thread to search on,
where the call searches on the calling thread. Other threads also run while
the node tests of one huge sentence do. Each case runs in a fresh
interpreter, which the test kills if it hangs."""

import json
import os
import unittest

from fixtures import NO_THREADS, run_scenario, scenario_result, word_line


def sentence(sent_id, forms):
    lines = ["# sent_id = %s" % sent_id]
    lines += [word_line(i + 1, form, form, "X", "_", "_", 0 if i == 0 else 1, "dep")
              for i, form in enumerate(forms)]
    return "\n".join(lines) + "\n\n"


# Every solution on a sentence of words "w" is rejected, after the matcher has
# found it: 80 such words take a good fraction of a second (some 40 million
# solutions), 2000 take longer than anyone waits. "small" sentences give 24
# matches each, and 40 words "x" pass the bound of one tree.
QUERY = 'MATCH { V0 []; V1 []; V2 []; V3 []; } EXCEPT { V0 [form="w"]; }'
TEXT = (sentence("small-1", "abcd") + sentence("slow", ["w"] * 80)
        + sentence("endless", ["w"] * 2000) + sentence("crowded", ["x"] * 40)
        + sentence("small-2", "efgh"))

# Scenario code: the exit code and the JSON report of a forked child, which
# writes it to the pipe whose read end is given, or "hung" once it has run
# `seconds` (it is killed then).
CHILD_REPORT = """
def child_report(pid, read_end, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            with os.fdopen(read_end) as pipe:
                return [os.waitstatus_to_exitcode(status), json.loads(pipe.read())]
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return ["hung"]
"""

# Scenario code: a thread that counts a tick each millisecond while
# `ticking`, into ticks[0], started here.
TICKER = """
def tick():
    while ticking:
        time.sleep(0.001)
        ticks[0] += 1

ticker = threading.Thread(target=tick)
ticker.start()
"""

# Runs one case, with threads to be had or with none (every start of a
# thread fails during the call): the call with a thread that ticks meanwhile.
# Prints what the call returned (the sent_id and the bindings of each item)
# or raised, the ticks during it, whether every thread but the main one has
# ended since, a small call made after, and what the case adds: how long
# after SIGINT a KeyboardInterrupt came (or "hung" once 20 s have passed
# without it), how long before the call returned a signal handler ran and
# what its own call returned, what a forked child's call returned, as the
# child's exit code and result, whether starting a thread failed before and
# after the call.
SCENARIO = NO_THREADS + CHILD_REPORT + """
import json, os, signal, sys, threading, time, warnings
import quorindale
from quorindale import Treebank

warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
case, no_thread, text, query = json.loads(sys.argv[1])
trees = {t.metadata["sent_id"]: t for t in Treebank.from_string(text).trees()}
pattern = quorindale.compile_query(query)
mixed = [trees["small-1"], trees["slow"], trees["small-2"]]

def items(found):
    return [[tree.metadata["sent_id"], sorted(match.items())] for tree, match in found]

def outcome(selected):
    # Counts the other thread's ticks during the call alone: holding the lock
    # for the call would leave it one at most, before the call starts.
    ticked = ticks[0]
    try:
        return ["ok", items(quorindale.py_search_trees(selected, pattern))]
    except BaseException as error:
        return [type(error).__name__, str(error)]
    finally:
        ticks_in_call.append(ticks[0] - ticked)

def call(selected):
    # The case's call, without a thread to be had if the case says so.
    if no_thread:
        refuse_threads()
        extra["threads refused"] = [threads_refused()]
    try:
        return outcome(selected)
    finally:
        if no_thread:
            extra["threads refused"].append(threads_refused())
            allow_threads()

def in_call():
    # True once the main thread is inside py_search_trees.
    return sys._current_frames()[main].f_code is outcome.__code__

def report_from_child(write_end, result):
    os.write(write_end, json.dumps(result).encode())
    os._exit(0)

main = threading.get_ident()
ticks, ticks_in_call, ticking, extra = [0], [], True, {}
reference = outcome(mixed)

""" + TICKER + """
if case == "interrupted":
    answered, sent = threading.Event(), []

    def interrupt_during_call():
        while not in_call():
            time.sleep(0.001)
        time.sleep(0.2)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
        # The search of "endless" never ends by itself.
        if not answered.wait(20):
            print(json.dumps({"hung": "no KeyboardInterrupt 20 s after SIGINT"}), flush=True)
            os._exit(0)

    interrupter = threading.Thread(target=interrupt_during_call)
    interrupter.start()
    result = call([trees["endless"]])
    extra["answered in"] = time.monotonic() - sent[0]
    answered.set()
    interrupter.join()
elif case == "finished":
    result = call(mixed)
elif case == "bound passed":
    result = call([trees["slow"], trees["crowded"], trees["small-1"]])
elif case == "fork by another thread":
    read_end, write_end = os.pipe()
    forked, call_over = [], threading.Event()

    def fork_during_call():
        while not in_call():
            time.sleep(0.001)
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            report_from_child(write_end, outcome(mixed))
        forked.append(pid)
        # An ended thread leaves its stack for the next one to start.
        call_over.wait()

    forker = threading.Thread(target=fork_during_call)
    forker.start()
    result = call(mixed)
    call_over.set()
    forker.join()
    os.close(write_end)
    extra["child"] = child_report(forked[0], read_end, 60)
elif case == "fork by a signal handler":
    read_end, write_end = os.pipe()
    forked = []

    def fork_once(signum, frame):
        if not forked:
            forked.append(os.fork())

    signal.signal(signal.SIGALRM, fork_once)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    result = call(mixed)
    if forked[0] == 0:
        report_from_child(write_end, result)
    os.close(write_end)
    extra["child"] = child_report(forked[0], read_end, 60)
elif case == "a signal handler that searches":
    def search_small(signum, frame):
        extra["handler"] = [time.monotonic(), items(
            quorindale.py_search_trees([trees["small-1"], trees["small-2"]], pattern))]

    signal.signal(signal.SIGALRM, search_small)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    result = call(mixed)
    # A handler that runs once the call has returned runs at once.
    extra["handler"][0] = time.monotonic() - extra["handler"][0]
ticking = False
ticker.join()
extra["settled"] = threads_settled()
extra["after"] = outcome([trees["small-1"]])
print(json.dumps({"reference": reference, "result": result, "ticks": ticks_in_call[1], **extra}))
"""


class LongSearchTest(unittest.TestCase):
    def run_case(self, case, no_thread):
        process = run_scenario(SCENARIO, json.dumps([case, no_thread, TEXT, QUERY]), timeout=120)
        return scenario_result(self, process)

    def test_other_threads_run_and_signals_end_the_call(self):
        small = None
        cases = [(case, False) for case in ("interrupted", "finished", "bound passed",
                                            "fork by another thread", "fork by a signal handler",
                                            "a signal handler that searches")]
        # Without a thread the caller searches on its own, one tree (that it
        # could not resume) for as long as the search lasts. The bound of one
        # tree is not reached there: its matches take more memory than the
        # limit leaves.
        cases += [(case, True) for case in ("interrupted", "finished", "fork by another thread",
                                            "fork by a signal handler",
                                            "a signal handler that searches")]
        for case, no_thread in cases:
            with self.subTest(case, no_thread=no_thread):
                result = self.run_case(case, no_thread)
                self.assertNotIn("hung", result)
                kind, found = result["reference"]
                self.assertEqual(kind, "ok")
                # Each small sentence's 24 matches, in the order of the trees.
                self.assertEqual([sent_id for sent_id, _ in found],
                                 ["small-1"] * 24 + ["small-2"] * 24)
                small = found[:24]
                expected = {
                    "interrupted": ["KeyboardInterrupt", ""],
                    "bound passed": ["MemoryError", "more than 1000000 matches in one tree"],
                }.get(case, result["reference"])
                self.assertEqual(result["result"], expected)
                if case == "interrupted":
                    # Some tens of milliseconds; without a thread the old
                    # search never answered.
                    self.assertLess(result["answered in"], 2.0)
                if case == "a signal handler that searches":
                    # Run during the call (which searches "slow" for a good
                    # fraction of a second after the signal), its own call
                    # gave the small sentences' matches, and the call it
                    # interrupted lost none of its own.
                    before_return, handler_found = result["handler"]
                    self.assertGreater(before_return, 0.05, "the handler ran after the call")
                    self.assertEqual(handler_found, found)
                # The call lasts a fifth of a second at least.
                self.assertGreaterEqual(result["ticks"], 5, "the other thread did not run")
                # The searching thread has ended, and the module goes on.
                self.assertTrue(result["settled"], "a thread was left running")
                self.assertEqual(result["after"], ["ok", small])
                if "child" in result:
                    self.assertEqual(result["child"], [0, result["reference"]])
                if no_thread:
                    self.assertEqual(result["threads refused"], [True, True])


# The regular expression of the issue: RE2's automaton for it outgrows its
# cache within a few hundred of the "r" sentences below, and empties it then,
# under its lock taken for writing. Each "r" sentence has three words "x",
# then 17 of 60 random letters, and about two matches. "slow" has one match
# (A is its fourth word, a string of its own) and takes the matcher a good
# fraction of a second with two calls of RE2: its other words are one string,
# and every other solution is rejected after the matcher has found it.
REGEX_QUERY = ('MATCH { A [form=/.*a.{20}/]; B [deprel="x"]; C [deprel="x"]; D [deprel="x"];'
               ' B << C; C << D; D << A; } EXCEPT { A [deprel="x"]; }')
REGEX_PARK = os.environ.get("QUORINDALE_REGEX_PARK", "")

# Runs one case: a thread of this process is parked inside a match of the
# pattern's expression, holding the automaton's lock for reading as every
# match does (the library at QUORINDALE_REGEX_PARK, preloaded, parks the
# first thread that matches without the interpreter lock once armed), when
# a signal handler forks inside py_search_trees; the parent then lets that
# thread go on. The parked thread is the call's own search thread (the
# handler runs once it is parked), or the search of another Python thread
# started first (the handler runs a tenth of a second into the call, in
# "slow"). Prints how many matches and a digest of them the call found in
# the parent, in the child (or "hung" once 30 s have passed), on the other
# thread, and as a search with a pattern of its own found them beforehand.
REGEX_SCENARIO = NO_THREADS + CHILD_REPORT + """
import ctypes, hashlib, json, os, random, signal, sys, threading, time, warnings
import quorindale
from quorindale import Treebank

warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
holder, no_thread, query = json.loads(sys.argv[1])
park = ctypes.CDLL(os.environ["QUORINDALE_REGEX_PARK"])

def sentence(sent_id, words):
    lines = ["# sent_id = %s" % sent_id]
    lines += ["\\t".join([str(i + 1), form, form, "X", "_", "_", "0" if i == 0 else "1", deprel,
                         "_", "_"]) for i, (form, deprel) in enumerate(words)]
    return "\\n".join(lines) + "\\n\\n"

letters = random.Random(26)
other_words = [("a" + "w" * 20, "x")] * 120
slow = sentence("slow", other_words[:3] + [("a" + "v" * 20, "dep")] + other_words[3:])
# Searched before "slow": a child that searched them again would give their
# matches twice.
text = ""
for n in range(2020):
    text += sentence("r%d" % n, [("".join(letters.choices("abcdefgh", k=60)),
                                  "x" if i < 3 else "dep") for i in range(20)])
    if n == 19:
        text += slow
trees = list(Treebank.from_string(text).trees())
pattern = quorindale.compile_query(query)

def outcome(query_or_pattern):
    try:
        found = [[tree.metadata["sent_id"], sorted(match.items())]
                 for tree, match in quorindale.py_search_trees(trees, query_or_pattern)]
        return ["ok", len(found), hashlib.sha256(json.dumps(found).encode()).hexdigest()]
    except BaseException as error:
        return [type(error).__name__, str(error)]

# With its own pattern: this thread's cache of the answers of `pattern`'s
# expression stays empty, so that its searches below call RE2 for every word.
report = {"reference": outcome(query)}
read_end, write_end = os.pipe()
forked = []

def fork_once(signum, frame):
    if not forked:
        forked.append(os.fork())
        if forked[0] != 0:
            park.regex_park_release()

signal.signal(signal.SIGALRM, fork_once)
other = {}
searcher = threading.Thread(target=lambda: other.update(result=outcome(pattern)))
if no_thread:
    # The other thread starts before no thread can be had, and searches after.
    go = threading.Event()
    searcher = threading.Thread(target=lambda: (go.wait(), other.update(result=outcome(pattern))))
    searcher.start()
    refuse_threads()
    go.set()
if holder == "own search thread":
    park.regex_park_arm(signal.SIGALRM)
else:
    park.regex_park_arm(0)
    if not no_thread:
        searcher.start()
    report["parked first"] = park.regex_park_wait(60000) == 1
if no_thread:
    report["threads refused"] = threads_refused()
if holder != "own search thread":
    signal.setitimer(signal.ITIMER_REAL, 0.1)
result = outcome(pattern)
if forked and forked[0] == 0:
    os.write(write_end, json.dumps(result).encode())
    os._exit(0)
if no_thread:
    allow_threads()
if searcher.is_alive() or other:
    searcher.join()
    report["other thread"] = other["result"]
report["result"] = result
os.close(write_end)

report["child"] = child_report(forked[0], read_end, 30) if forked else ["no fork"]
report["settled"] = threads_settled()
print(json.dumps(report))
"""


@unittest.skipUnless(REGEX_PARK, "the parking library was not given (set QUORINDALE_REGEX_PARK "
                                 "to the built libregex_park.so)")
class ForkDuringRegexTest(unittest.TestCase):
    def test_a_child_forked_while_a_parent_thread_matches_finishes_alike(self):
        # The search thread of the call, as in the first report of the fault;
        # another Python thread's search, with a search thread for the call
        # and without one (the call then searches on, in the child, from
        # inside "slow").
        cases = [("own search thread", False), ("another thread's search", False),
                 ("another thread's search", True)]
        for holder, no_thread in cases:
            with self.subTest(holder, no_thread=no_thread):
                process = run_scenario(REGEX_SCENARIO,
                                       json.dumps([holder, no_thread, REGEX_QUERY]),
                                       timeout=180, env={"LD_PRELOAD": REGEX_PARK})
                result = scenario_result(self, process)
                kind, count, _ = result["reference"]
                self.assertEqual(kind, "ok")
                self.assertGreater(count, 1000)
                self.assertEqual(result["result"], result["reference"])
                self.assertEqual(result["child"], [0, result["reference"]])
                if holder != "own search thread":
                    self.assertTrue(result["parked first"])
                    self.assertEqual(result["other thread"], result["reference"])
                if no_thread:
                    self.assertTrue(result["threads refused"])
                self.assertTrue(result["settled"], "a thread was left running")


# One sentence of 3,000 words between two small ones, each word a distinct
# string of 120 letters "a" and "b" (every 1,000th with an ending after them),
# which this regular expression reads slowly, building new states as it goes:
# the node test is nearly the whole search of that sentence, a good fraction
# of a second, and finds 3 words, with fewer steps of binding than a search takes
# between two looks at its limits. The call with a thread that ticks
# meanwhile, with threads to be had or with none; prints what the call
# returned, the matches that the regular expression finds in Python, the
# ticks during the call, and as SCENARIO prints them whether the threads have
# ended and whether starting a thread failed.
HUGE_SCENARIO = NO_THREADS + r"""
import json, random, re, sys, threading, time
import quorindale

no_thread, regex = json.loads(sys.argv[1])
rng = random.Random(26)
ending = "a" + "b" * 20 + "x"
huge = ["".join(rng.choices("ab", k=120)) + (ending if i % 1000 == 999 else "")
        for i in range(3000)]
small = ["b", ending]
sentences = [("small-1", small), ("huge", huge), ("small-2", small)]
text = "".join("# sent_id = %s\n" % sent_id + "".join(
    "%d\t%s\t_\tX\t_\t_\t%d\tdep\t_\t_\n" % (i + 1, form, 0 if i == 0 else 1)
    for i, form in enumerate(forms)) + "\n" for sent_id, forms in sentences)
trees = list(quorindale.Treebank.from_string(text).trees())
pattern = quorindale.compile_query("MATCH { A [form=/%s/]; }" % regex)
expected = [[sent_id, [["A", i]]] for sent_id, forms in sentences
            for i, form in enumerate(forms) if re.fullmatch(regex, form)]
ticks, ticking, extra = [0], True, {}

""" + TICKER + r"""
if no_thread:
    refuse_threads()
    extra["threads refused"] = [threads_refused()]
ticked = ticks[0]
found = quorindale.py_search_trees(trees, pattern)
in_call = ticks[0] - ticked
if no_thread:
    extra["threads refused"].append(threads_refused())
    allow_threads()
ticking = False
ticker.join()
result = [[tree.metadata["sent_id"], sorted(match.items())] for tree, match in found]
print(json.dumps({"result": result, "expected": expected, "ticks": in_call,
                  "settled": threads_settled(), **extra}))
"""


class HugeTreeTest(unittest.TestCase):
    def test_other_threads_run_during_the_node_tests_of_one_huge_tree(self):
        for no_thread in (False, True):
            with self.subTest(no_thread=no_thread):
                process = run_scenario(HUGE_SCENARIO, json.dumps([no_thread, ".*a.{20}x"]),
                                       timeout=120)
                result = scenario_result(self, process)
                # The huge sentence's 3 matches and one in each small one,
                # none lost or given twice when the search moves on from
                # inside the huge sentence.
                self.assertEqual(len(result["expected"]), 5)
                self.assertEqual(result["result"], result["expected"])
                # The search holds the lock no longer than for a run of small
                # sentences, once it is in the huge one's node test; holding
                # it for that whole test would leave one tick at most.
                self.assertGreaterEqual(result["ticks"], 5, "the other thread did not run")
                self.assertTrue(result["settled"], "a thread was left running")
                if no_thread:
                    self.assertEqual(result["threads refused"], [True, True])


if __name__ == "__main__":
    unittest.main()
