"""TreeIterator and MatchIterator: items, error items, ends, thread binding
and the release of the interpreter lock while waiting."""

import errno
import faulthandler
import os
import sys
import tempfile
import threading
import time
import unittest
import warnings

import quorindale
from fixtures import SAMPLE, SUBJECT_QUERY, word_line

Treebank = quorindale.Treebank

GOOD = word_line(1, "ok", "ok", "X", "_", "_", 0, "root") + "\n\n"
BAD_LINE = "this line has no tabs\n\n"
OTHER = word_line(1, "next", "next", "X", "_", "_", 0, "root") + "\n\n"


def streams(treebank):
    """The three streams of a treebank, by name."""
    query = 'MATCH { X []; }'
    return {
        "trees": lambda: treebank.trees(),
        "filter": lambda: treebank.filter(query),
        "search": lambda: treebank.search(query),
        "unordered trees": lambda: treebank.trees(False),
    }


def task_count():
    return len(os.listdir("/proc/self/task"))


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class ItemsTest(unittest.TestCase):
    def test_a_text_without_sentences_ends_at_once_and_stays_ended(self):
        for name, start in streams(Treebank.from_string("\n\n")).items():
            with self.subTest(name):
                iterator = start()
                self.assertIs(iter(iterator), iterator)
                for _ in range(3):
                    with self.assertRaises(StopIteration):
                        next(iterator)

    def test_missing_file_raises_one_oserror_then_ends(self):
        path = os.path.join(tempfile.gettempdir(), "quorindale-no-such-dir", "missing.conllu")
        expected = "Failed to open file %s: %s (os error %d)" % (
            path, os.strerror(errno.ENOENT), errno.ENOENT)
        for name, start in streams(Treebank.from_file(path)).items():
            with self.subTest(name):
                iterator = start()
                with self.assertRaises(OSError) as caught:
                    next(iterator)
                self.assertIs(type(caught.exception), OSError)
                self.assertEqual(caught.exception.args, (expected,))
                self.assertIsNone(caught.exception.errno)
                self.assertIsNone(caught.exception.filename)
                with self.assertRaises(StopIteration):
                    next(iterator)

    def test_iteration_goes_on_after_an_error_item(self):
        treebank = Treebank.from_string(GOOD + BAD_LINE + OTHER)
        for name, start in streams(treebank).items():
            with self.subTest(name):
                iterator = start()
                first = next(iterator)
                with self.assertRaises(ValueError) as caught:
                    next(iterator)
                self.assertTrue(caught.exception.args[0].startswith("Parse error: "))
                self.assertEqual(len(caught.exception.args), 1)
                second = next(iterator)
                with self.assertRaises(StopIteration):
                    next(iterator)
                if name == "search":
                    first, second = first[0], second[0]
                self.assertEqual([first.word(0).form, second.word(0).form], ["ok", "next"])

    def test_list_stops_at_the_first_error(self):
        with self.assertRaises(ValueError):
            list(Treebank.from_string(GOOD + BAD_LINE + OTHER).trees())

    def test_each_match_has_its_own_tree_object_and_dict(self):
        treebank = Treebank.from_string(SAMPLE)
        # "sat" has two dependents in the first sentence.
        matches = list(treebank.search('MATCH { H [lemma="sit"]; D []; H -> D; }'))
        self.assertEqual(len(matches), 2)
        (t1, d1), (t2, d2) = matches
        self.assertIsNot(t1, t2)
        self.assertNotEqual(t1, t2)
        self.assertEqual(repr(t1), repr(t2))
        self.assertIsNot(d1, d2)
        self.assertEqual(sorted(t1.word(d["D"]).form for d in (d1, d2)), ["cat", "down"])
        for tree, bindings in matches:
            self.assertEqual(list(bindings), ["H", "D"])
            self.assertEqual(tree.word(bindings["H"]).form, "sat")

    def test_match_dicts_list_variables_in_query_order(self):
        query = ('MATCH { S []; V [upos="VERB"]; V -> S; } '
                 'OPTIONAL { D [deprel="det"]; S -> D; }')
        found = sorted((tree.sentence_text, list(bindings.items()))
                       for tree, bindings in Treebank.from_string(SAMPLE).search(query))
        self.assertEqual(found, [
            ("The cat sat down", [("S", 1), ("V", 2), ("D", 0)]),
            ("The cat sat down", [("S", 3), ("V", 2)]),
            ("Vamos al cine", [("S", 3), ("V", 0), ("D", 2)]),
        ])

    def test_py_search_trees_iterator_yields_its_list_and_ends(self):
        trees = list(Treebank.from_string(SAMPLE).trees())
        iterator = quorindale.py_search_trees(trees, SUBJECT_QUERY)
        self.assertIsInstance(iterator, quorindale.MatchIterator)
        self.assertEqual(len(list(iterator)), 1)
        with self.assertRaises(StopIteration):
            next(iterator)


class ThreadBindingTest(unittest.TestCase):
    def call_on_other_thread(self, function):
        outcome = {}

        def run():
            outcome["ident"] = threading.get_ident()
            try:
                outcome["value"] = function()
            except BaseException as failure:  # the internal failure is no Exception
                outcome["error"] = failure

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        return outcome

    def test_next_and_iter_on_another_thread_fail_and_leave_the_iterator_usable(self):
        treebank = Treebank.from_string(SAMPLE)
        cases = [
            (treebank.trees(), "quorindale::python::PyTreeIterator"),
            (treebank.search(SUBJECT_QUERY), "quorindale::python::PyMatchIterator"),
        ]
        for iterator, path in cases:
            for advance in (next, iter):
                with self.subTest(path=path, call=advance.__name__):
                    outcome = self.call_on_other_thread(lambda: advance(iterator))
                    failure = outcome["error"]
                    self.assertNotIsInstance(failure, Exception)
                    self.assertEqual(type(failure).__name__, "PanicException")
                    message = failure.args[0]
                    self.assertIn(path + " is unsendable, but sent to another thread", message)
                    self.assertIn(str(outcome["ident"]), message)
                    self.assertIn(str(threading.get_ident()), message)
            self.assertEqual(len(list(iterator)), 3 if "Tree" in path else 1)

    def test_drop_on_another_thread_is_reported_and_ends_the_producer(self):
        # Enough sentences to fill the channel, so the producer waits in a send.
        text = GOOD * 5000
        reports = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = reports.append
        try:
            baseline = task_count()
            holder = [Treebank.from_string(text).trees()]
            next(holder[0])
            self.call_on_other_thread(holder.clear)
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(len(reports), 1)
        self.assertIs(reports[0].exc_type, RuntimeError)
        self.assertEqual(
            str(reports[0].exc_value),
            "quorindale::python::PyTreeIterator is unsendable, but is being dropped on another "
            "thread",
        )
        self.assertIsNone(reports[0].object)
        self.assertTrue(wait_for(lambda: task_count() <= baseline), "producer thread still runs")

    def test_drop_before_the_end_ends_the_producer(self):
        baseline = task_count()
        iterator = Treebank.from_string(GOOD * 5000).search('MATCH { X []; }')
        next(iterator)
        del iterator
        self.assertTrue(wait_for(lambda: task_count() <= baseline), "producer thread still runs")


class LockReleaseTest(unittest.TestCase):
    def setUp(self):
        # A wait that kept the interpreter lock would hang this test forever.
        faulthandler.dump_traceback_later(120, exit=True)

    def tearDown(self):
        faulthandler.cancel_dump_traceback_later()

    def test_waiting_next_lets_other_threads_run(self):
        with tempfile.TemporaryDirectory() as directory:
            fifo = os.path.join(directory, "input.conllu")
            os.mkfifo(fifo)
            received = []
            entered = threading.Event()

            def consume():
                iterator = Treebank.from_file(fifo).trees()
                entered.set()
                received.extend(tree.word(0).form for tree in iterator)

            consumer = threading.Thread(target=consume)
            consumer.start()
            entered.wait()
            # This thread needs the interpreter lock to open and write; the
            # consumer is blocked in __next__ until the data arrives. The open
            # succeeds once the stream's producer has opened the reading end.
            writer = None
            while writer is None and consumer.is_alive():
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as failure:
                    self.assertEqual(failure.errno, errno.ENXIO)
                    time.sleep(0.01)
            self.assertIsNotNone(writer, "the consumer ended before any data was written")
            time.sleep(0.2)
            os.write(writer, (GOOD + OTHER).encode())
            os.close(writer)
            consumer.join()
            self.assertEqual(received, ["ok", "next"])

    def test_threads_consume_their_own_iterators_in_parallel(self):
        text = SAMPLE * 200
        expected = [tree.word(0).form for tree in Treebank.from_string(text).trees()]
        results = {}

        def consume(key):
            results[key] = [tree.word(0).form for tree in Treebank.from_string(text).trees()]

        threads = [threading.Thread(target=consume, args=(k,)) for k in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, {k: expected for k in range(6)})


class ForkTest(unittest.TestCase):
    def test_a_child_forked_after_a_parallel_stream_still_reads_every_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for i in range(6):
                paths.append(os.path.join(tmp, f"{i}.conllu"))
                with open(paths[-1], "w") as out:
                    out.write(word_line(1, f"w{i}", "w", "X", "_", "_", 0, "root") + "\n\n")
            treebank = Treebank.from_files(paths)
            self.assertEqual(len(list(treebank.trees(False))), 6)
            with warnings.catch_warnings():
                # The interpreter warns about forking a process with threads.
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                forms = sorted(tree.word(0).form for tree in treebank.trees(False))
                matches = len(list(treebank.search("MATCH { X []; }")))
                os._exit(0 if forms == [f"w{i}" for i in range(6)] and matches == 6 else 1)
            status = []

            def child_ended():
                done, code = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    status.append(code)
                return bool(status)

            if not wait_for(child_ended, seconds=60):
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                self.fail("the child's streams did not end")
            self.assertEqual(os.waitstatus_to_exitcode(status[0]), 0)


if __name__ == "__main__":
    unittest.main()
