"""CoNLL-U input as the module reads it: what becomes of a sentence with a
rejected line, gzip files of several members, gzip through a pipe, and what
each stream gives a pipe's writer that waits for it."""

import gzip
import itertools
import os
import tempfile
import threading
import unittest
import zlib

import quorindale
from fixtures import word_line

Treebank = quorindale.Treebank


def next_item(stream):
    """The next item of a stream: a tree's word forms, or the error's text;
    None at its end."""
    try:
        tree = next(stream)
    except StopIteration:
        return None
    except ValueError as error:
        return error.args[0]
    return [word.form for word in tree]


def forms_and_errors(stream):
    """Each item of a stream: a tree's word forms, or the error's text."""
    items = []
    while (item := next_item(stream)) is not None:
        items.append(item)
    return items


class BrokenSentenceTest(unittest.TestCase):
    def test_the_words_after_a_rejected_line_make_no_tree(self):
        text = "\n".join([
            word_line(1, "a", "a", "X", "_", "_", 0, "root"),
            "1.1\tx\tx\tX\t_\t_\t_\tdep\t_\t_",
            word_line(2, "b", "b", "X", "_", "_", 1, "dep"),
            word_line(3, "c", "c", "X", "_", "_", 2, "dep"),
            "",
            word_line(1, "next", "next", "X", "_", "_", 0, "root"),
            "",
        ])
        self.assertEqual(forms_and_errors(Treebank.from_string(text).trees()), [
            "Parse error: Parse error at line 2: Empty nodes are not supported: 1.1\n"
            "  Line: 1.1\tx\tx\tX\t_\t_\t_\tdep\t_\t_",
            ["next"],
        ])


class GzipMembersTest(unittest.TestCase):
    def test_every_member_is_read_and_zero_padding_skipped(self):
        first = word_line(1, "a", "a", "X", "_", "_", 0, "root") + "\n\n"
        second = word_line(1, "b", "b", "X", "_", "_", 0, "root") + "\n\n"
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "joined.conllu.gz")
            with open(path, "wb") as out:
                out.write(gzip.compress(first.encode()) + bytes(5)
                          + gzip.compress(second.encode()) + bytes(512))
            self.assertEqual(forms_and_errors(Treebank.from_file(path).trees()), [["a"], ["b"]])


class GzipPipeTest(unittest.TestCase):
    def test_each_tree_comes_before_the_writer_sends_the_next(self):
        # The writer sends a tree and waits for the stream to give it before
        # it sends the next, as plain text allows.
        sentences = [(word_line(1, "w%d" % i, "w", "X", "_", "_", 0, "root") + "\n\n").encode()
                     for i in range(3)]
        packer = zlib.compressobj(wbits=31)
        flushed = [packer.compress(s) + packer.flush(zlib.Z_SYNC_FLUSH) for s in sentences]
        writers = [
            ("a member per tree", [gzip.compress(s) for s in sentences], b""),
            ("one member flushed after each tree", flushed, packer.flush()),
        ]
        for name, pieces, end in writers:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                fifo = os.path.join(folder, "input.conllu.gz")
                os.mkfifo(fifo)
                given = [threading.Event() for _ in pieces]
                in_step = []

                def write():
                    with open(fifo, "wb", buffering=0) as out:
                        for piece, tree_given in zip(pieces, given):
                            out.write(piece)
                            # A hang fails the test: the writer gives up and
                            # closes, which ends the stream.
                            if not tree_given.wait(60):
                                return
                            in_step.append(piece)
                        out.write(end)

                writer = threading.Thread(target=write, daemon=True)
                writer.start()
                stream = Treebank.from_file(fifo).trees()
                items = []
                for tree_given in given:
                    item = next_item(stream)
                    if item is None:
                        break
                    items.append(item)
                    tree_given.set()
                items.extend(forms_and_errors(stream))
                writer.join()
                self.assertEqual(len(in_step), len(pieces),
                                 "tree %d came only once the writer gave up" % (len(in_step) + 1))
                self.assertEqual(items, [["w0"], ["w1"], ["w2"]])


class LockStepPipeTest(unittest.TestCase):
    def test_each_result_comes_before_the_writer_sends_the_next_tree(self):
        # A lock-step tool: it sends a tree and waits for what the stream
        # makes of it before it sends the next, whatever the stream packs its
        # results in and wherever the pipe stands in the file list.
        sentences = [(word_line(1, "w%d" % i, "w", "X", "_", "_", 0, "root") + "\n\n").encode()
                     for i in range(3)]
        pattern = quorindale.compile_query('MATCH { W [upos="X"]; }')
        streams = [
            ("trees", lambda treebank, ordered: treebank.trees(ordered)),
            ("filter", lambda treebank, ordered: treebank.filter(pattern, ordered)),
            ("search", lambda treebank, ordered: (tree for tree, _ in
                                                  treebank.search(pattern, ordered))),
        ]
        packings = [("plain", lambda s: s), ("gzip", gzip.compress)]
        for (kind, results), ordered, (packing, pack), with_other in itertools.product(
                streams, (True, False), packings, (False, True)):
            name = "%s, %s, %s%s" % (kind, "ordered" if ordered else "unordered", packing,
                                     ", a file after the pipe" if with_other else "")
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                fifo = os.path.join(folder, "input.conllu")
                os.mkfifo(fifo)
                other = os.path.join(folder, "other.conllu")
                with open(other, "w") as out:
                    out.write(word_line(1, "o", "o", "X", "_", "_", 0, "root") + "\n\n")
                given = [threading.Event() for _ in sentences]
                in_step = []

                def write():
                    with open(fifo, "wb", buffering=0) as out:
                        for sentence, tree_given in zip(sentences, given):
                            out.write(pack(sentence))
                            # A hang fails the test: the writer gives up and
                            # closes, which ends the stream.
                            if not tree_given.wait(30):
                                return
                            in_step.append(sentence)

                writer = threading.Thread(target=write, daemon=True)
                writer.start()
                treebank = (Treebank.from_files([fifo, other]) if with_other
                            else Treebank.from_file(fifo))
                items = []
                for item in results(treebank, ordered):
                    forms = [word.form for word in item]
                    items.append(forms)
                    if forms[0].startswith("w"):
                        given[int(forms[0][1:])].set()
                writer.join()
                self.assertEqual(len(in_step), len(sentences),
                                 "tree %d came only once the writer gave up" % (len(in_step) + 1))
                expected = [["w0"], ["w1"], ["w2"]] + ([["o"]] if with_other else [])
                if ordered:
                    self.assertEqual(items, expected)
                else:
                    self.assertEqual(sorted(items), sorted(expected))


if __name__ == "__main__":
    unittest.main()
