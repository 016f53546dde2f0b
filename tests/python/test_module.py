"""The module object, its classes and functions as Python sees them."""

import inspect
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import threading
import unittest
import weakref

import quorindale
from fixtures import NO_THREADS, SAMPLE, SUBJECT_QUERY, run_scenario, scenario_result

NAMES = [
    "Tree",
    "Word",
    "Pattern",
    "Treebank",
    "TreeIterator",
    "MatchIterator",
    "compile_query",
    "py_search_trees",
]

ITERATOR_NOTE = (
    "\n\nNote: Marked as unsendable because iterators have mutable state and shouldn't\n"
    "be shared across threads. However, we release the GIL during iteration to allow\n"
    "other Python threads to run in parallel."
)

CLASS_DOCS = {
    "Tree": None,
    "Word": None,
    "Pattern": None,
    "Treebank": "A collection of dependency trees from files or strings.\n\n"
    "Provides methods for iterating over trees and searching for patterns.\n"
    "Supports multiple iterations by cloning internally.",
    "TreeIterator": "Iterator over trees from a treebank." + ITERATOR_NOTE,
    "MatchIterator": "Iterator over (tree, match) tuples from a pattern search." + ITERATOR_NOTE,
}


def one_of_each():
    """An object of each of the six classes, by class name."""
    treebank = quorindale.Treebank.from_string(SAMPLE)
    tree = next(treebank.trees())
    return {
        "Tree": tree,
        "Word": tree.word(0),
        "Pattern": quorindale.compile_query(SUBJECT_QUERY),
        "Treebank": treebank,
        "TreeIterator": treebank.trees(),
        "MatchIterator": treebank.search(SUBJECT_QUERY),
    }


def run_python(code):
    """Runs `code` in a fresh interpreter that finds the module under test."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=120,
    )


class ModuleTest(unittest.TestCase):
    def test_all_lists_the_eight_names_in_registration_order(self):
        self.assertEqual(quorindale.__all__, NAMES)
        public = sorted(name for name in dir(quorindale) if not name.startswith("_"))
        self.assertEqual(public, sorted(NAMES))
        self.assertEqual(quorindale.__doc__, "")

    def test_reimport_returns_the_same_module_object(self):
        first = sys.modules.pop("quorindale")
        try:
            import quorindale as again

            self.assertIs(again, first)
        finally:
            sys.modules["quorindale"] = first

    def test_functions_belong_to_the_module(self):
        for name in ("compile_query", "py_search_trees"):
            function = getattr(quorindale, name)
            self.assertEqual(function.__module__, "quorindale")
            self.assertIs(function.__self__, quorindale)
            self.assertEqual(function.__name__, name)

    def test_classes_are_builtins_that_cannot_be_made_or_extended(self):
        for name, doc in CLASS_DOCS.items():
            with self.subTest(name):
                cls = getattr(quorindale, name)
                self.assertEqual(cls.__module__, "builtins")
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__qualname__, name)
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(cls.__bases__, (object,))
                with self.assertRaises(TypeError):
                    cls()
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})

    def test_objects_have_no_dict_or_weak_references(self):
        for name, obj in one_of_each().items():
            with self.subTest(name):
                self.assertIs(type(obj), getattr(quorindale, name))
                self.assertFalse(hasattr(obj, "__dict__"))
                with self.assertRaises(TypeError):
                    weakref.ref(obj)
                with self.assertRaises(AttributeError):
                    obj.extra = 1

    def test_objects_compare_and_hash_by_identity(self):
        tree = next(quorindale.Treebank.from_string(SAMPLE).trees())
        same_sentence = [t for t, _ in quorindale.py_search_trees([tree, tree], SUBJECT_QUERY)]
        self.assertEqual(len(same_sentence), 2)
        self.assertNotEqual(same_sentence[0], same_sentence[1])
        self.assertNotEqual(tree.word(0), tree.word(0))
        for obj in one_of_each().values():
            self.assertEqual(obj, obj)
            self.assertEqual({obj: 1}[obj], 1)
            self.assertEqual(hash(obj), object.__hash__(obj))

    def test_properties_are_read_only(self):
        objects = one_of_each()
        with self.assertRaises(AttributeError):
            objects["Word"].form = "x"
        with self.assertRaises(AttributeError):
            objects["Tree"].metadata = {}


# Every way we know for Python code to make an object of a class, or to give
# one a class, without the module: each must raise, and none may leave an
# object whose C++ side is empty behind (using one crashed the process). Run
# in a fresh interpreter, since a way that works changes the class for good.
# Prints, for each class, whether its own attributes stayed as they were,
# whether its object still works, and the exception each way raised.
UNMAKEABLE = """
import copy, copyreg, json, pickle, sys, types
import quorindale
from quorindale import Treebank, compile_query

sample, query = json.loads(sys.argv[1])
treebank = Treebank.from_string(sample)
tree = next(treebank.trees())
objects = {"Tree": tree, "Word": tree.word(0), "Pattern": compile_query(query),
           "Treebank": treebank, "TreeIterator": treebank.trees(),
           "MatchIterator": treebank.search(query)}

class Alike:
    __slots__ = ("a", "b", "c")

def empty_new(cls, *args):
    return object.__new__(cls)

def new_then_use(cls, obj):
    # The crash of the report: a new __new__, then an object used.
    cls.__new__ = staticmethod(empty_new)
    made = cls()
    return repr(made), len(made)

def other_class(cls):
    return quorindale.Pattern if cls is not quorindale.Pattern else quorindale.Tree

def reduced_and_rebuilt(protocol):
    def way(cls, obj):
        rebuild, args = obj.__reduce_ex__(protocol)[:2]
        return rebuild(*args)
    return way

ways = {
    "set __new__ and use": new_then_use,
    "type.__setattr__": lambda cls, obj: type.__setattr__(cls, "__new__", staticmethod(empty_new)),
    "set __init_subclass__": lambda cls, obj: setattr(
        cls, "__init_subclass__", classmethod(lambda sub: None)),
    "delete __module__": lambda cls, obj: delattr(cls, "__module__"),
    "delete __repr__": lambda cls, obj: delattr(cls, "__repr__"),
    "set __bases__": lambda cls, obj: setattr(cls, "__bases__", (Alike,)),
    "object.__new__": lambda cls, obj: object.__new__(cls),
    "cls.__new__": lambda cls, obj: cls.__new__(cls),
    "type.__call__": lambda cls, obj: type.__call__(cls),
    "subclass by type()": lambda cls, obj: type("Sub", (cls,), {}),
    "subclass by types.new_class": lambda cls, obj: types.new_class("Sub", (cls,)),
    "copy.copy": lambda cls, obj: copy.copy(obj),
    "copy.deepcopy": lambda cls, obj: copy.deepcopy(obj),
    "copyreg._reconstructor": lambda cls, obj: copyreg._reconstructor(cls, object, None),
    "__class__ of another object": lambda cls, obj: setattr(Alike(), "__class__", cls),
    "__class__ of the object": lambda cls, obj: setattr(obj, "__class__", Alike),
    "__class__ to another class of ours": lambda cls, obj: setattr(
        obj, "__class__", other_class(cls)),
}
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    ways["pickle %d" % protocol] = (
        lambda protocol: lambda cls, obj: pickle.loads(pickle.dumps(obj, protocol)))(protocol)
    ways["__reduce_ex__ %d rebuilt" % protocol] = reduced_and_rebuilt(protocol)

results = {}
for name, obj in objects.items():
    cls = getattr(quorindale, name)
    before = dict(vars(cls))
    raised = {}
    for way, attempt in ways.items():
        try:
            attempt(cls, obj)
            raised[way] = None
        except Exception as error:
            raised[way] = type(error).__name__
    results[name] = {"unchanged": dict(vars(cls)) == before,
                     "repr": repr(obj).startswith(("<", "Pattern(")), "raised": raised}
print(json.dumps(results))
"""


class UnmakeableObjectTest(unittest.TestCase):
    def test_no_way_makes_an_object_without_the_module(self):
        process = run_scenario(UNMAKEABLE, json.dumps([SAMPLE, SUBJECT_QUERY]), timeout=120)
        result = scenario_result(self, process)
        self.assertEqual(sorted(result), sorted(CLASS_DOCS))
        for name, outcome in result.items():
            with self.subTest(name):
                self.assertTrue(outcome["unchanged"], "the class was changed")
                self.assertTrue(outcome["repr"], "its object no longer works")
                for way, raised in outcome["raised"].items():
                    # Protocols 0 and 1 pickle a class by name, and the
                    # classes are not found under their "builtins." names.
                    expected = "PicklingError" if way in ("pickle 0", "pickle 1") else "TypeError"
                    self.assertEqual(raised, expected, way)


# The text signature and help text of every method and function.
SIGNATURES = [
    (quorindale.Treebank.from_string, "(text)",
     "Create a Treebank from a CoNLL-U string.\n\nArgs:\n    text: CoNLL-U formatted text\n\n"
     "Returns:\n    Treebank instance"),
    (quorindale.Treebank.from_file, "(file_path)",
     "Create a Treebank from a CoNLL-U file.\n\n"
     "Automatically detects and handles gzip-compressed files (.conllu.gz).\n\n"
     "Returns:\n    Treebank instance"),
    (quorindale.Treebank.from_files, "(file_paths)",
     "Create a Treebank from multiple file paths.\n\nReturns:\n    Treebank instance"),
    (quorindale.Treebank.trees, "(self, /, ordered=True)",
     "Iterate over all trees in the treebank.\n\n"
     "Can be called multiple times. Uses automatic parallel processing\n"
     "for multi-file treebanks.\n\n"
     "Args:\n    ordered: If True (default), trees are returned in deterministic order.\n"
     "             If False, trees may arrive in any order for better performance.\n\n"
     "Returns:\n    Iterator over Tree objects"),
    (quorindale.Treebank.search, "(self, /, pattern, ordered=True)",
     "Search for pattern matches across all trees.\n\n"
     "Can be called multiple times. Uses automatic parallel processing\n"
     "for multi-file treebanks.\n\n"
     "Args:\n    pattern: Compiled pattern from compile_query() or a query string\n"
     "    ordered: If True (default), matches are returned in deterministic order.\n"
     "             If False, matches may arrive in any order for better performance.\n\n"
     "Returns:\n    Iterator over (tree, match) tuples"),
    (quorindale.Treebank.filter, "(self, /, pattern, ordered=True)",
     "Filter trees that match a pattern.\n\n"
     "Returns only trees that have at least one match for the pattern.\n"
     "More efficient than search() when you only need to know which trees\n"
     "match, not the specific bindings.\n\n"
     "Args:\n    pattern: Compiled pattern from compile_query() or a query string\n"
     "    ordered: If True (default), trees are returned in deterministic order.\n"
     "             If False, trees may arrive in any order for better performance.\n\n"
     "Returns:\n    Iterator over Tree objects"),
    (quorindale.Tree.word, "(self, /, id)", None),
    (quorindale.Word.parent, "(self, /)", None),
    (quorindale.Word.children, "(self, /)", None),
    (quorindale.Word.children_by_deprel, "(self, /, deprel)", None),
    (quorindale.compile_query, "(query)",
     "A compiled query pattern for tree matching.\n\nPatterns are\n"
     "reusable and should be compiled once then used across multiple searches\n"
     "for best performance."),
    (quorindale.py_search_trees, "(trees, pattern)",
     "Search a list of trees for pattern matches.\n\n"
     "Returns an iterator over (tree, match) tuples for all matches found across\n"
     "all trees. Each match is a dictionary mapping variable names from the query\n"
     "to word IDs in the tree.\n\n"
     "Args:\n    trees: List of trees to search\n"
     "    pattern: Compiled pattern from compile_query() or a query string\n\n"
     "Returns:\n    Iterator over (tree, match) tuples"),
]


class HelpTextTest(unittest.TestCase):
    def test_signatures_and_docstrings(self):
        for callable_, signature, doc in SIGNATURES:
            with self.subTest(callable_.__qualname__):
                self.assertEqual(str(inspect.signature(callable_)), signature)
                self.assertEqual(callable_.__doc__, doc)

    def test_bound_methods_drop_self_and_cls(self):
        treebank = quorindale.Treebank.from_string(SAMPLE)
        self.assertEqual(str(inspect.signature(treebank.trees)), "(ordered=True)")
        self.assertEqual(str(inspect.signature(treebank.search)), "(pattern, ordered=True)")
        self.assertEqual(str(inspect.signature(next(treebank.trees()).word)), "(id)")

    def test_members_are_exactly_the_listed_ones(self):
        def own(cls):
            return sorted(n for n in vars(cls) if not n.startswith("__"))

        self.assertEqual(own(quorindale.Tree), ["metadata", "sentence_text", "word"])
        self.assertEqual(
            own(quorindale.Word),
            ["children", "children_by_deprel", "children_ids", "deprel", "feats", "form",
             "head", "id", "lemma", "misc", "parent", "token_id", "upos", "xpos"],
        )
        self.assertEqual(own(quorindale.Pattern), [])
        self.assertEqual(
            own(quorindale.Treebank),
            ["filter", "from_file", "from_files", "from_string", "search", "trees"],
        )
        self.assertEqual(own(quorindale.TreeIterator), [])
        self.assertEqual(own(quorindale.MatchIterator), [])


class PanicExceptionTest(unittest.TestCase):
    def wrong_thread_failure(self):
        iterator = quorindale.Treebank.from_string(SAMPLE).trees()
        caught = []

        def advance():
            try:
                next(iterator)
            except BaseException as failure:  # noqa: B036 - the class is what we test
                caught.append(failure)

        worker = threading.Thread(target=advance)
        worker.start()
        worker.join()
        return caught[0]

    def test_internal_failure_class(self):
        failure = self.wrong_thread_failure()
        cls = type(failure)
        self.assertEqual(cls.__name__, "PanicException")
        self.assertEqual(cls.__module__, "quorindale")
        self.assertEqual(cls.__bases__, (BaseException,))
        self.assertFalse(issubclass(cls, Exception))
        self.assertFalse(hasattr(quorindale, "PanicException"))
        self.assertIn("BaseException", cls.__doc__)
        self.assertEqual(len(failure.args), 1)
        # Created once: a second failure has the same class.
        self.assertIs(type(self.wrong_thread_failure()), cls)


class OutOfMemoryTest(unittest.TestCase):
    def test_failed_allocation_in_our_code_raises_memory_error(self):
        # The text exists before the address-space limit is lowered, so only
        # the module's own copy of it can fail.
        result = run_python(
            """
            import resource
            import quorindale
            text = "x" * (256 << 20)
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            with open("/proc/self/statm") as statm:
                in_use = int(statm.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), hard))
            try:
                quorindale.Treebank.from_string(text)
                print("no failure")
            except MemoryError:
                print("MemoryError")
            """
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "MemoryError")


# Scripts that end while daemon threads are inside a module call that gives
# up the interpreter lock; while the interpreter finalizes, such a thread is
# ended by pthread_exit when it tries to take the lock back, and the
# unwinding passes through the module's frames. Each starts its threads,
# waits until they are busy, then lets the interpreter exit.
DAEMON_EXIT_SCRIPTS = {
    # Waiting in __next__ with the lock released.
    "iterating": """
        import threading, time
        from quorindale import Treebank
        LINE = "1\\ta\\ta\\tX\\tX\\t_\\t0\\troot\\t_\\t_\\n\\n"
        busy = threading.Event()
        def consume():
            while True:
                for tree in Treebank.from_string(LINE * 20000).trees():
                    busy.set()
        threading.Thread(target=consume, daemon=True).start()
        assert busy.wait(60)
        time.sleep(0.1)
        """,
    # Converting an argument whose iterator runs Python code, which gives
    # the lock up now and then; only the call holds that iterator.
    "converting": """
        import itertools, threading, time
        from quorindale import Treebank
        busy = threading.Event()
        def slow(path):
            busy.set()
            total = 0
            for i in range(20000):
                total += i
            return path
        class Paths:
            def __len__(self):
                return 1
            def __getitem__(self, index):
                raise IndexError(index)
            def __iter__(self):
                return map(slow, itertools.repeat("p", 100))
        def consume():
            while True:
                Treebank.from_files(Paths())
        for _ in range(4):
            threading.Thread(target=consume, daemon=True).start()
        assert busy.wait(60)
        time.sleep(0.1)
        """,
    # Waiting without the lock for a search on a thread of its own.
    "searching": """
        import threading, time
        import quorindale
        from quorindale import Treebank
        LINE = "%d\\tw\\tw\\tX\\t_\\t_\\t%d\\tdep\\t_\\t_\\n"
        text = "".join(LINE % (i, 0 if i == 1 else 1) for i in range(1, 81)) + "\\n"
        tree = next(Treebank.from_string(text).trees())
        query = 'MATCH { A []; B []; C []; D []; } EXCEPT { A [form="w"]; }'
        busy = threading.Event()
        def search():
            while True:
                busy.set()
                quorindale.py_search_trees([tree], query)
        for _ in range(2):
            threading.Thread(target=search, daemon=True).start()
        assert busy.wait(60)
        time.sleep(0.2)
        """,
    # Searching without the lock on the calling thread, since no thread can
    # be started, and taking the lock back every 20 ms to run the signal
    # handlers from inside the search.
    "searching without a thread": NO_THREADS + textwrap.dedent("""
        import threading, time
        import quorindale
        from quorindale import Treebank
        LINE = "%d\\tw\\tw\\tX\\t_\\t_\\t%d\\tdep\\t_\\t_\\n"
        text = "".join(LINE % (i, 0 if i == 1 else 1) for i in range(1, 13)) + "\\n"
        tree = next(Treebank.from_string(text).trees())
        # 13 variables on 12 words: no match, after tens of seconds.
        query = "MATCH { %s }" % " ".join("V%d [];" % i for i in range(13))
        go = threading.Event()
        def search():
            go.wait()
            quorindale.py_search_trees([tree], query)
        for _ in range(4):
            threading.Thread(target=search, daemon=True).start()
        refuse_threads()
        go.set()
        time.sleep(0.2)
        assert threads_refused() and threads_settled(), "a search has a thread of its own"
        """),
}


class DaemonThreadExitTest(unittest.TestCase):
    # A faulty exit shows in about half of the runs, so each script runs
    # several times.
    RUNS = 8

    def test_interpreter_exits_cleanly_with_daemon_threads_in_module_calls(self):
        for name, script in DAEMON_EXIT_SCRIPTS.items():
            for run in range(self.RUNS):
                with self.subTest(name, run=run):
                    result = run_python(script)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")


class SubInterpreterTest(unittest.TestCase):
    def run_in_subinterpreter_script(self, main_imports_first):
        return run_python(
            f"""
            import os, sys, tempfile
            try:
                import _testcapi
            except ImportError:
                print("no _testcapi")
                sys.exit(0)
            out = tempfile.mktemp()
            code = '''
            try:
                import quorindale
                outcome = "imported"
            except ImportError as e:
                outcome = "ImportError: " + str(e)
            with open(%r, "w") as f:
                f.write(outcome)
            ''' % out
            if {main_imports_first}:
                import quorindale
            _testcapi.run_in_subinterp(code)
            with open(out) as f:
                print("sub:", f.read())
            os.unlink(out)
            if not {main_imports_first}:
                try:
                    import quorindale
                    print("main: imported")
                except ImportError as e:
                    print("main: ImportError: " + str(e))
            """
        )

    def check(self, result, expected_lines):
        if result.stdout.strip() == "no _testcapi":
            self.skipTest("this interpreter has no _testcapi to create a sub-interpreter")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.strip().splitlines()
        self.assertEqual(len(lines), len(expected_lines), result.stdout)
        for line, expected in zip(lines, expected_lines):
            self.assertTrue(line.startswith(expected), line)
            if "ImportError" in expected:
                self.assertIn("sub-interpreters", line)

    def test_only_the_main_interpreter_imports_whichever_tries_first(self):
        # Either way the sub-interpreter is refused and the main interpreter,
        # also when it comes second, gets the module.
        for main_imports_first, expected in [
            (True, ["sub: ImportError: "]),
            (False, ["sub: ImportError: ", "main: imported"]),
        ]:
            with self.subTest(main_imports_first=main_imports_first):
                self.check(self.run_in_subinterpreter_script(main_imports_first), expected)


# One run of the module in a Python runtime of its own, for a program that
# makes runtime after runtime in one process (reinitialize.c) and for an
# ordinary interpreter to compare with. Prints one JSON line: what a stream
# and py_search_trees found (a long search, on a thread of its own, too),
# whether each object's class is the module's and one that this runtime made
# (a runtime knows the subclasses of its built-in classes), the
# internal-failure class that a misuse raises, and how many references to a
# tree a call kept.
# A daemon thread holds a started stream when the runtime ends, so that
# stream's producer is still parked while the next runtime reads and searches.
RUNTIME_RUN = """
import json, sys, threading

def found(matches):
    return [[tree.metadata.get("sent_id"), sorted(match.items())] for tree, match in matches]

def misuse(iterator):
    caught = []
    def advance():
        try:
            next(iterator)
        except BaseException as failure:
            caught.append(failure)
    thread = threading.Thread(target=advance)
    thread.start()
    thread.join()
    cls = type(caught[0])
    return [cls.__module__, cls.__qualname__, [base.__name__ for base in cls.__bases__],
            cls in BaseException.__subclasses__()]

def run(sample, query):
    import quorindale
    held = threading.Event()
    def hold_a_stream():
        try:
            stream = quorindale.Treebank.from_string(sample * 2000).trees()
            next(stream)
        finally:
            held.set()
        threading.Event().wait()
    threading.Thread(target=hold_a_stream, daemon=True).start()
    assert held.wait(60)

    treebank = quorindale.Treebank.from_string(sample)
    trees = list(treebank.trees())
    before = sys.getrefcount(trees[0])
    given = found(quorindale.py_search_trees(trees, query))
    kept = sys.getrefcount(trees[0]) - before
    line = "%d\\tw\\tw\\tX\\t_\\t_\\t%d\\tdep\\t_\\t_\\n"
    wide = "".join(line % (i, 0 if i == 1 else 1) for i in range(1, 151)) + "\\n"
    wide_tree = next(quorindale.Treebank.from_string(wide).trees())
    long_search = found(quorindale.py_search_trees(
        [wide_tree] + trees, 'MATCH { A []; B []; C []; } EXCEPT { A [form="w"]; }'))
    objects = {"Tree": trees[0], "Word": trees[0].word(0),
               "Pattern": quorindale.compile_query(query), "Treebank": treebank,
               "TreeIterator": treebank.trees(), "MatchIterator": treebank.search(query)}
    return {"streamed": found(treebank.search(query)), "given": given,
            "long search": len(long_search), "references kept": kept,
            "classes": sorted(name for name, obj in objects.items()
                              if type(obj) is getattr(quorindale, name)
                              and type(obj) in object.__subclasses__()),
            "internal failure": misuse(treebank.trees())}

try:
    result = run(*json.loads(ARGUMENTS))
except BaseException as failure:
    result = {"failed": "%s: %s" % (type(failure).__name__, failure)}
print(json.dumps(result), flush=True)
""".replace("ARGUMENTS", repr(json.dumps([SAMPLE, SUBJECT_QUERY])))


def embedding_program(test, directory):
    """Builds reinitialize.c against the libpython of the interpreter under
    test; skips the test when its embedding flags or a C compiler are missing."""
    version = "%d.%d" % sys.version_info[:2]
    config = os.path.join(sysconfig.get_config_var("BINDIR"), "python%s-config" % version)
    compiler = shutil.which("cc")
    if not os.access(config, os.X_OK) or compiler is None:
        test.skipTest("cannot build a program that embeds Python %s: needs %s and a C compiler (cc)"
                      % (version, config))
    flags = []
    for option in ("--cflags", "--ldflags"):
        flags += subprocess.run([config, option, "--embed"], capture_output=True, text=True,
                                check=True).stdout.split()
    program = os.path.join(directory, "reinitialize")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reinitialize.c")
    built = subprocess.run(
        [compiler, source, "-o", program, *flags,
         *(sysconfig.get_config_var("LINKFORSHARED") or "").split()],
        capture_output=True, text=True)
    test.assertEqual(built.returncode, 0, built.stderr)
    return program


class ReinitializedRuntimeTest(unittest.TestCase):
    RUNS = 3

    def test_every_runtime_of_an_embedding_program_gets_a_working_module(self):
        reference = run_python(RUNTIME_RUN)
        self.assertEqual(reference.returncode, 0, reference.stderr)
        expected = json.loads(reference.stdout)
        self.assertNotIn("failed", expected)
        self.assertTrue(expected["given"])
        self.assertEqual(expected["given"], expected["streamed"])
        self.assertEqual(expected["references kept"], 0)
        self.assertEqual(expected["classes"], sorted(CLASS_DOCS))
        self.assertEqual(expected["internal failure"],
                         ["quorindale", "PanicException", ["BaseException"], True])

        with tempfile.TemporaryDirectory() as directory:
            program = embedding_program(self, directory)
            env = dict(os.environ, PYTHONHOME=sys.base_prefix)
            result = subprocess.run([program, str(self.RUNS), RUNTIME_RUN], capture_output=True,
                                    text=True, env=env, timeout=120)
        runs = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(runs), self.RUNS, result.stderr)
        for number, run in enumerate(runs, 1):
            with self.subTest(runtime=number):
                self.assertEqual(run, expected)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_import_fails_when_the_runtime_cannot_tell_the_module_of_its_end(self):
        # Every Py_AtExit place taken by a function that does nothing harmful
        # when Py_FinalizeEx calls it; then each import is refused alike.
        result = run_python(
            """
            import ctypes
            do_nothing = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
            ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
            while ctypes.pythonapi.Py_AtExit(do_nothing) == 0:
                pass
            for attempt in range(2):
                try:
                    import quorindale
                    print("imported")
                except ImportError as error:
                    print("ImportError:", error)
            """
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        refusal = ("ImportError: quorindale cannot note the end of the Python runtime: the "
                   "interpreter has no room for another Py_AtExit function")
        self.assertEqual(result.stdout.splitlines(), [refusal, refusal])


if __name__ == "__main__":
    unittest.main()
