"""Streams and py_search_trees at the edge of their resources: threads that
cannot be started under a tight address-space limit, and a tree with more
matches than one search may hold. Each scenario runs in a fresh interpreter,
where it may run out of memory, or end, without harming the test run."""

import gzip
import json
import os
import struct
import tempfile
import unittest

import quorindale
from fixtures import SAMPLE, SUBJECT_QUERY, run_scenario, scenario_result, word_line

# What every scenario shares: the module, its item counter and the number of
# threads of the process.
PRELUDE = """
import json, os, resource, sys, time
import quorindale
from quorindale import Treebank

def threads():
    with open("/proc/self/status") as status:
        return int(next(l for l in status if l.startswith("Threads:")).split()[1])

def outcome(make):
    try:
        return ["ok", sum(1 for _ in make())]
    except BaseException as error:
        return [type(error).__name__, str(error)]
"""


def free_variables(count):
    return "MATCH { %s }" % " ".join("V%d [];" % i for i in range(count))


def sentence(words):
    return "\n".join(word_line(i + 1, "w", "w", "X", "_", "_", 0 if i == 0 else 1, "dep")
                     for i in range(words)) + "\n\n"


# Streams over many files under an address-space limit `mb` MiB above the
# current size (none: no limit), in both modes, then with the limit lifted;
# then the process's threads once they have settled (the pool and the main
# thread: producers end with their streams).
LIMITED_STREAMS = """
mb, paths, query = json.loads(sys.argv[1])

def both_modes():
    return [outcome(lambda: Treebank.from_files(paths).search(query, ordered))
            for ordered in (True, False)]

if mb is not None:
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + mb * 2**20, hard))
limited = both_modes()
resource.setrlimit(resource.RLIMIT_AS, resource.getrlimit(resource.RLIMIT_AS)[1:] * 2)
restored = both_modes()
settled, counts = None, []
while settled is None and len(counts) < 500:
    counts.append(threads())
    if len(counts) >= 20 and len(set(counts[-20:])) == 1:
        settled = counts[-1]
    time.sleep(0.01)
print(json.dumps({"limited": limited, "restored": restored, "threads": settled}))
"""


def sample_files(folder, count, copies):
    """Writes `count` files part0.conllu... into `folder`, each `copies` times
    SAMPLE, and returns their paths."""
    paths = []
    for i in range(count):
        paths.append(os.path.join(folder, "part%d.conllu" % i))
        with open(paths[-1], "w", encoding="utf-8") as out:
            out.write(SAMPLE * copies)
    return paths


class AddressSpaceLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Sixteen files, each long enough that the pool's threads read them at
        # the same time, with one match per copy of SAMPLE.
        cls.folder = tempfile.TemporaryDirectory()
        cls.paths = sample_files(cls.folder.name, 16, 1000)
        cls.query = 'MATCH { V [upos="VERB"]; S []; V -[nsubj]-> S; }'
        cls.expected = 16 * 1000

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_limited(self, mb):
        return scenario_result(
            self,
            run_scenario(PRELUDE + LIMITED_STREAMS, json.dumps([mb, self.paths, self.query])))

    def test_streams_never_end_the_process_and_get_every_thread_back(self):
        reference = self.run_limited(None)
        self.assertEqual(reference["limited"], [["ok", self.expected]] * 2)
        for mb in (8, 24, 64):
            with self.subTest(mb=mb):
                result = self.run_limited(mb)
                # A stream runs on the threads it gets; one that cannot run
                # at all raises: PanicException when its producer thread
                # cannot be started, MemoryError when memory runs out: on the
                # calling thread (no message) or in the stream (its last item).
                for kind, detail in result["limited"]:
                    if kind == "PanicException":
                        self.assertTrue(detail.startswith("failed to spawn thread: "), detail)
                    elif kind == "MemoryError":
                        self.assertIn(detail, ("", "stream failed: out of memory"))
                    else:
                        self.assertEqual([kind, detail], ["ok", self.expected])
                self.assertEqual(result["restored"], [["ok", self.expected]] * 2)
                self.assertEqual(result["threads"], reference["threads"])


# A library with thread-local storage of its own that a host loaded before
# the module or after it, used and unloaded once the module is imported; then
# streams over several files (on threads the module starts once it is gone)
# in both modes, and one on a Python thread started since, which claims its
# storage on entering the module.
UNLOADED_LIBRARY = """
import _ctypes, ctypes, json, sys, threading
probe_path, loaded_first, paths = json.loads(sys.argv[1])
if loaded_first:
    probe = ctypes.CDLL(probe_path)
import quorindale
if not loaded_first:
    probe = ctypes.CDLL(probe_path)
probe.probe_touch()
_ctypes.dlclose(probe._handle)
with open("/proc/self/maps") as maps:
    unloaded = probe_path not in maps.read()
treebank = quorindale.Treebank.from_files(paths)
counts = [sum(1 for _ in treebank.trees(ordered)) for ordered in (True, False)]
thread = threading.Thread(target=lambda: counts.append(sum(1 for _ in treebank.trees())))
thread.start()
thread.join()
print(json.dumps({"unloaded": unloaded, "counts": counts}))
"""

# A Python thread enters the module for the first time when not one page of
# address space is left: with no room to claim its thread-local storage, the
# call (which would copy a large text) must raise MemoryError before anything
# touches that storage; once memory is back, the thread's next call claims it
# and succeeds. The thread starts under a limit too low for a heap of its
# own, so that its allocations need fresh address space.
UNCLAIMED_THREAD = """
text = "1\\tw\\tw\\tX\\t_\\t_\\t0\\troot\\t_\\t_\\n\\n" * 50000
outcomes = [None, None]
steps = [threading.Event(), threading.Event()]

def call_in():
    for step in range(2):
        steps[step].wait()
        outcomes[step] = outcome(lambda: [Treebank.from_string(text)])

with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
_, hard = resource.getrlimit(resource.RLIMIT_AS)
threading.stack_size(256 << 10)
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), hard))
thread = threading.Thread(target=call_in)
thread.start()
chunks = [None] * 4096
taken = 0
chunk = 1 << 20
while chunk >= mmap.PAGESIZE:
    try:
        chunks[taken] = mmap.mmap(-1, chunk)
        taken += 1
    except OSError:
        chunk //= 2
steps[0].set()
while outcomes[0] is None:
    time.sleep(0.01)
del chunks
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
steps[1].set()
thread.join()
print(json.dumps(outcomes))
"""

PROBE = os.environ.get("QUORINDALE_TLS_PROBE", "")

# A process whose static storage for the thread-locals of libraries loaded
# with dlopen is used up, as where OpenMP runtimes or GL stacks are loaded:
# copies of a library with initial-exec thread-locals are loaded until one is
# refused. Then the module is imported and searches on every kind of thread
# it runs on: the pool's and the producers' (streams over files, in both
# modes), the gzip decoder's, the importing thread, the thread of a
# py_search_trees that takes longer than it holds the lock for, and a Python
# thread that enters the module for the first time.
STATIC_TLS_USED_UP = """
import ctypes, json, os, shutil, sys, tempfile, threading
probe, paths, gzip_path, query, trees_path, free = json.loads(sys.argv[1])
folder = tempfile.mkdtemp()
copies, refusal = [], None
while refusal is None and len(copies) < 4096:
    copy = os.path.join(folder, "copy%d.so" % len(copies))
    shutil.copyfile(probe, copy)
    try:
        copies.append(ctypes.CDLL(copy))
    except OSError as error:
        refusal = str(error)
shutil.rmtree(folder)
result = {"copies": len(copies), "refusal": refusal}
try:
    import quorindale
except ImportError as error:
    result["import"] = str(error)
    print(json.dumps(result))
    sys.exit()

def count(items):
    return sum(1 for _ in items)

def searches():
    treebank = quorindale.Treebank.from_files(paths)
    trees = list(quorindale.Treebank.from_files([trees_path]).trees())
    return [count(treebank.search(query, ordered)) for ordered in (True, False)] + [
        count(quorindale.Treebank.from_files([gzip_path]).search(query)),
        count(quorindale.py_search_trees(trees, free))]

result["import"] = "ok"
result["counts"] = [searches()]
thread = threading.Thread(target=lambda: result["counts"].append(searches()))
thread.start()
thread.join()
print(json.dumps(result))
"""

STATIC_TLS_PROBE = os.environ.get("QUORINDALE_STATIC_TLS_PROBE", "")

# The relocations of a shared object that place a thread-local in the static
# storage (initial-exec), by ELF machine: x86-64's R_X86_64_TPOFF64 and
# R_X86_64_TPOFF32.
INITIAL_EXEC_RELOCATIONS = {62: {18, 23}}
DT_RELA, DT_RELASZ, DT_FLAGS = 7, 8, 30
DF_STATIC_TLS = 0x10


def dynamic_section(path):
    """The dynamic entries of a little-endian ELF64 shared object, as (tag,
    value) pairs, its machine and a reader of the bytes at an address."""
    with open(path, "rb") as library:
        data = library.read()
    if data[:6] != b"\x7fELF\x02\x01":
        raise unittest.SkipTest("not a little-endian ELF64 object")
    machine, = struct.unpack_from("<H", data, 0x12)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        kind, _, offset, vaddr, _, filesz, _, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == 1:
            loads.append((vaddr, offset, filesz))
        elif kind == 2:
            dynamic = offset

    def at(address, size):
        for vaddr, offset, filesz in loads:
            if vaddr <= address and address + size <= vaddr + filesz:
                start = offset + address - vaddr
                return data[start:start + size]
        raise ValueError("address %#x is not in the file" % address)

    entries = []
    while dynamic is not None:
        tag, value = struct.unpack_from("<qQ", data, dynamic + 16 * len(entries))
        if tag == 0:
            break
        entries.append((tag, value))
    return entries, machine, at


class ThreadStorageTest(unittest.TestCase):
    @unittest.skipUnless(PROBE, "the probe library was not given (set QUORINDALE_TLS_PROBE to "
                                "build/tests/cpp/libtls_probe.so)")
    def test_threads_start_and_streams_give_every_item_after_a_library_is_unloaded(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = sample_files(folder, 8, 100)
            for loaded_first in (True, False):
                with self.subTest(loaded_first=loaded_first):
                    result = scenario_result(self, run_scenario(
                        UNLOADED_LIBRARY, json.dumps([PROBE, loaded_first, paths])))
                    self.assertTrue(result["unloaded"])
                    self.assertEqual(result["counts"], [8 * 100 * 3] * 3)

    @unittest.skipUnless(STATIC_TLS_PROBE, "the probe library was not given (set "
                         "QUORINDALE_STATIC_TLS_PROBE to build/tests/cpp/libstatic_tls_probe.so)")
    def test_the_module_imports_and_searches_where_static_storage_is_used_up(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = sample_files(folder, 4, 100)
            gzip_path = os.path.join(folder, "part.conllu.gz")
            with gzip.open(gzip_path, "wt", encoding="utf-8") as out:
                out.write(SAMPLE * 100)
            # 7 free variables match 5040 times on the 7-word sentence and
            # never on the 6-word ones, which the matcher searches to the end.
            trees_path = os.path.join(folder, "trees.conllu")
            with open(trees_path, "w", encoding="utf-8") as out:
                out.write(sentence(6) * 4000 + sentence(7))
            result = scenario_result(self, run_scenario(STATIC_TLS_USED_UP, json.dumps(
                [STATIC_TLS_PROBE, paths, gzip_path, SUBJECT_QUERY, trees_path,
                 free_variables(7)])))
        self.assertGreater(result["copies"], 0)
        self.assertIn("cannot allocate memory in static TLS block", result["refusal"])
        self.assertEqual(result["import"], "ok")
        self.assertEqual(result["counts"], [[4 * 100, 4 * 100, 100, 5040]] * 2)

    def test_the_module_takes_no_static_thread_local_storage(self):
        entries, machine, at = dynamic_section(quorindale.__file__)
        flags = sum(value for tag, value in entries if tag == DT_FLAGS)
        self.assertEqual(flags & DF_STATIC_TLS, 0, "the module is flagged STATIC_TLS")
        # The flag is the linker's word for it; the relocations are the thing.
        if machine not in INITIAL_EXEC_RELOCATIONS:
            self.skipTest("initial-exec relocations of ELF machine %d unknown" % machine)
        table = dict(entries)
        relocations = at(table[DT_RELA], table[DT_RELASZ]) if DT_RELA in table else b""
        kinds = [info & 0xFFFFFFFF for _, info, _ in struct.iter_unpack("<QQq", relocations)]
        self.assertGreater(len(kinds), 0)
        self.assertEqual([k for k in kinds if k in INITIAL_EXEC_RELOCATIONS[machine]], [])

    def test_a_thread_without_room_for_its_storage_gets_memory_error_then_claims_it(self):
        result = scenario_result(self, run_scenario(PRELUDE + "import mmap, threading\n"
                                                    + UNCLAIMED_THREAD))
        self.assertEqual(result, [["MemoryError", ""], ["ok", 1]])


# 7 free variables: about 10^10 matches on a 30-word sentence, 5040 on a
# 7-word one. 14 free variables: about 10^19 on the 30-word sentence.
BOUNDED_MATCHES = """
text, seven, fourteen = json.loads(sys.argv[1])
treebank = Treebank.from_string(text)
stream = treebank.search(seven)
items = [outcome(lambda: [next(stream)]), outcome(lambda: stream)]
filtered = sum(1 for _ in treebank.filter(seven))
trees = list(treebank.trees())
searched = [outcome(lambda: quorindale.py_search_trees(trees, seven)),
            outcome(lambda: quorindale.py_search_trees(trees[1:], seven))]
pathological = [outcome(lambda: treebank.search(fourteen)),
                outcome(lambda: quorindale.py_search_trees(trees[:1], fourteen))]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"items": items, "filtered": filtered, "searched": searched,
                  "pathological": pathological, "peak": peak}))
"""


class MatchBoundTest(unittest.TestCase):
    def test_a_tree_past_the_bound_raises_memory_error_and_the_stream_goes_on(self):
        text = sentence(30) + sentence(7)
        result = scenario_result(self, run_scenario(
            PRELUDE + BOUNDED_MATCHES, json.dumps([text, free_variables(7), free_variables(14)])))
        bound = ["MemoryError", "more than 1000000 matches in one tree"]
        # The first tree's item, then every match of the second tree.
        self.assertEqual(result["items"], [bound, ["ok", 5040]])
        self.assertEqual(result["filtered"], 2)
        self.assertEqual(result["searched"], [bound, ["ok", 5040]])
        self.assertEqual(result["pathological"], [bound, bound])
        self.assertLess(result["peak"], 500 * 2**20)


# Two streams over one large text, each having given a tree: the RSS they and
# the treebank hold above the str.
TEXT_STREAMS = """
ascii, lying, size = json.loads(sys.argv[1])
if ascii:
    unit = "1\\tw\\tw\\tX\\t_\\t_\\t0\\troot\\t_\\t_\\n\\n"
else:
    # Characters of two, three and four UTF-8 bytes.
    unit = "1\\tдомик\\tдом\\tNOUN\\t_\\t_\\t0\\troot\\t_\\tGloss=家屋😀\\n\\n"

class LyingText(str):
    def isascii(self):
        return True

count = size // len(unit.encode())
text = unit * count
if lying:
    text = LyingText(text)

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

before = rss()
treebank = Treebank.from_string(text)
streams = [treebank.trees(), treebank.trees()]
for stream in streams:
    next(stream)
print(json.dumps({"utf8": len(unit.encode()) * count, "held": rss() - before}))
"""


class SharedTextTest(unittest.TestCase):
    def test_streams_of_a_text_share_one_copy_of_it(self):
        cases = [
            # name, ASCII, a str subclass whose isascii says True
            ("ASCII", True, False),
            ("not ASCII", False, False),
            ("not ASCII, isascii lying", False, True),
        ]
        for name, ascii, lying in cases:
            with self.subTest(name):
                result = scenario_result(self, run_scenario(
                    PRELUDE + TEXT_STREAMS, json.dumps([ascii, lying, 40 * 10**6])))
                # The treebank's one copy, and little besides: a copy per
                # stream, or per reader, would be two or four times as much
                # again, and so would the UTF-8 that the interpreter keeps in
                # a str that is not ASCII once asked for it whole. A str
                # subclass may say it is ASCII when it is not.
                self.assertLess(result["held"], 1.5 * result["utf8"])


if __name__ == "__main__":
    unittest.main()
