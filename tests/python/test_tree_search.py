"""py_search_trees while a long search runs: another Python thread runs, a
signal's exception ends the call, a fork (by another thread or by a signal
handler) leaves a child that waits for nothing of its parent, and without a
thread to search on the call still finishes. Each case runs in a fresh
interpreter, which the test kills if it hangs."""

import json
import unittest

from fixtures import run_scenario, scenario_result, word_line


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

# Runs one case: the call with a thread that ticks meanwhile. Prints what the
# call returned (the sent_id and the bindings of each item) or raised, the
# ticks during it, whether every thread but the main one has ended since, a
# small call made after, and what the case adds: what a forked child's call
# returned, as the child's exit code and result.
SCENARIO = """
import json, os, resource, signal, sys, threading, time, warnings
import quorindale
from quorindale import Treebank

warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
case, text, query = json.loads(sys.argv[1])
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

def threads():
    with open("/proc/self/status") as status:
        return int(next(l for l in status if l.startswith("Threads:")).split()[1])

def settled_at(count):
    deadline = time.monotonic() + 60
    while threads() != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return threads() == count

def in_call():
    # True once the main thread is inside py_search_trees.
    return sys._current_frames()[main].f_code is outcome.__code__

def report_from_child(write_end, result):
    os.write(write_end, json.dumps(result).encode())
    os._exit(0)

def child_report(pid, read_end):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            with os.fdopen(read_end) as pipe:
                return [os.waitstatus_to_exitcode(status), json.loads(pipe.read())]
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    return ["hung"]

main = threading.get_ident()
ticks, ticks_in_call, ticking = [0], [], True
reference = outcome(mixed)

def tick():
    while ticking:
        time.sleep(0.001)
        ticks[0] += 1

ticker = threading.Thread(target=tick)
ticker.start()
extra = {}
if case == "interrupted":
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    result = outcome([trees["endless"]])
elif case == "finished":
    result = outcome(mixed)
elif case == "bound passed":
    result = outcome([trees["slow"], trees["crowded"], trees["small-1"]])
elif case == "fork by another thread":
    read_end, write_end = os.pipe()
    forked = []

    def fork_during_call():
        while not in_call():
            time.sleep(0.001)
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            report_from_child(write_end, outcome(mixed))
        forked.append(pid)

    forker = threading.Thread(target=fork_during_call)
    forker.start()
    result = outcome(mixed)
    forker.join()
    os.close(write_end)
    extra["child"] = child_report(forked[0], read_end)
elif case == "fork by a signal handler":
    read_end, write_end = os.pipe()
    forked = []

    def fork_once(signum, frame):
        if not forked:
            forked.append(os.fork())

    signal.signal(signal.SIGALRM, fork_once)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    result = outcome(mixed)
    if forked[0] == 0:
        report_from_child(write_end, result)
    os.close(write_end)
    extra["child"] = child_report(forked[0], read_end)
elif case == "no thread":
    # glibc keeps the stacks of a few ended threads for the next ones, which
    # need no new memory: threads that wait take them all first.
    settled_at(2)
    release = threading.Event()
    holders = [threading.Thread(target=release.wait) for _ in range(8)]
    for holder in holders:
        holder.start()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (4 << 20), hard))
    try:
        threading.Thread(target=lambda: None).start()
        extra["threads refused"] = False
    except RuntimeError:
        extra["threads refused"] = True
    result = outcome(mixed)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    release.set()
    for holder in holders:
        holder.join()
ticking = False
ticker.join()
extra["settled"] = settled_at(1)
extra["after"] = outcome([trees["small-1"]])
print(json.dumps({"reference": reference, "result": result, "ticks": ticks_in_call[1], **extra}))
"""


class LongSearchTest(unittest.TestCase):
    def run_case(self, case):
        process = run_scenario(SCENARIO, json.dumps([case, TEXT, QUERY]), timeout=120)
        return scenario_result(self, process)

    def test_other_threads_run_and_signals_end_the_call(self):
        small = None
        for case in ("interrupted", "finished", "bound passed", "fork by another thread",
                     "fork by a signal handler", "no thread"):
            with self.subTest(case):
                result = self.run_case(case)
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
                # The call lasts a fifth of a second at least.
                self.assertGreaterEqual(result["ticks"], 5, "the other thread did not run")
                # The searching thread has ended, and the module goes on.
                self.assertTrue(result["settled"], "a thread was left running")
                self.assertEqual(result["after"], ["ok", small])
                if "child" in result:
                    self.assertEqual(result["child"], [0, result["reference"]])
                if case == "no thread":
                    self.assertTrue(result["threads refused"])


if __name__ == "__main__":
    unittest.main()
