"""CoNLL-U input as the module reads it: what becomes of a sentence with a
rejected line, and gzip files of several members."""

import gzip
import os
import tempfile
import unittest

import quorindale
from fixtures import word_line

Treebank = quorindale.Treebank


def forms_and_errors(stream):
    """Each item of a stream: a tree's word forms, or the error's text."""
    items = []
    while True:
        try:
            tree = next(stream)
        except StopIteration:
            return items
        except ValueError as error:
            items.append(error.args[0])
        else:
            items.append([word.form for word in tree])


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


if __name__ == "__main__":
    unittest.main()
