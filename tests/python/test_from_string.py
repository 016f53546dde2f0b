"""The text of Treebank.from_string: a str that is not ASCII is copied slice
by slice, and gives the trees that the same text read from a file gives, and
the interpreter's own errors."""

import os
import tempfile
import unittest

from quorindale import Treebank
from fixtures import word_line

# The code points of one slice of the encoder (kSliceLength in
# src/python/text_copy.cpp).
SLICE = 2**16

# Characters of each UTF-8 length, by the widest kind of str they need.
LATIN1 = {1: "az", 2: "éßñÿ"}
BMP = {1: "az", 2: "дשé", 3: "中あह€"}
ASTRAL = {1: "az", 2: "дشé", 3: "中ह€", 4: "😀𝄞𠜎🌍"}


def chars(charset, count, seed):
    """`count` characters of `charset`, every width in turn from `seed` on."""
    widths = sorted(charset)
    out = []
    for i in range(seed, seed + count):
        width = charset[widths[i % len(widths)]]
        out.append(width[i % len(width)])
    return "".join(out)


def sentence(charset, seed, note):
    words = []
    for i in range(1 + seed % 5):
        form = chars(charset, 1 + (seed + i) % 6, seed + i)
        words.append(word_line(i + 1, form, form[::-1], "X", "_", "_", 0 if i == 0 else 1,
                               "dep", "Gloss=" + form + "|SpaceAfter=No"))
    return "".join([
        "# sent_id = %d%s\n" % (seed, chars(charset, 3, seed)),
        "# text = %s\n" % chars(charset, 1 + seed % 9, seed),
        "# note = %s\n" % note,
        "\n".join(words),
        "\n\n",
    ])


def text_across_slices(charset):
    """A text in sentences of `charset` whose slice boundaries each fall inside
    a note, between two characters of a pair of widths, every pair in turn;
    and the notes, in order."""
    pairs = [(left, right) for left in sorted(charset) for right in sorted(charset)]
    parts, notes, length, seed = [], [], 0, 0
    for k, (left, right) in enumerate(pairs, 1):
        boundary = k * SLICE
        while True:
            plain = sentence(charset, seed, "")
            if length + len(plain) + 100 > boundary:
                break
            parts.append(plain)
            notes.append("")
            length += len(plain)
            seed += 1
        # The note starts after "# sent_id ...\n# text ...\n# note = ".
        head = sentence(charset, seed, "\0")
        before = boundary - 1 - length - head.index("\0")
        note = (chars(charset, before, seed) + charset[left][0] + charset[right][-1]
                + chars(charset, 5, seed))
        whole = sentence(charset, seed, note)
        assert whole[boundary - 1 - length] == charset[left][0]
        assert whole[boundary - length] == charset[right][-1]
        parts.append(whole)
        notes.append(note)
        length += len(whole)
        seed += 1
    return "".join(parts), notes


def dump(treebank):
    """Everything the trees of `treebank` give, a list per tree."""
    return [(tree.sentence_text, list(tree.metadata.items()),
             [(w.id, w.token_id, w.form, w.lemma, w.upos, w.xpos, w.deprel, w.head,
               list(w.feats.items()), list(w.misc.items())) for w in tree])
            for tree in treebank.trees()]


class Text(str):
    pass


def fail(*args, **kwargs):
    raise AssertionError("a str method was called on the text")


class Untouchable(str):
    """A str whose methods all fail: only its data may be read."""
    isascii = encode = __len__ = __getitem__ = __iter__ = __str__ = __hash__ = fail


class TextAcrossSlicesTest(unittest.TestCase):
    def assert_same_trees(self, got, expected):
        # Tree by tree: a diff of the whole lists would take minutes.
        self.assertEqual(len(got), len(expected))
        for position, (tree, expected_tree) in enumerate(zip(got, expected)):
            self.assertEqual(tree, expected_tree, "tree %d" % position)

    def test_trees_equal_those_of_the_same_text_in_a_file(self):
        for name, charset in (("Latin-1", LATIN1), ("BMP", BMP), ("astral", ASTRAL)):
            text, notes = text_across_slices(charset)
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "text.conllu")
                with open(path, "wb") as out:
                    out.write(text.encode("utf-8"))
                from_file = dump(Treebank.from_file(path))
            self.assertEqual([dict(metadata)["note"] for _, metadata, _ in from_file], notes)
            for kind in (str, Text, Untouchable):
                with self.subTest(charset=name, kind=kind.__name__):
                    self.assert_same_trees(dump(Treebank.from_string(kind(text))), from_file)


class TextErrorTest(unittest.TestCase):
    def test_errors_are_the_interpreters(self):
        body = "1\tдом\tдом\tX\t_\t_\t0\troot\t_\t_\n\n" * (SLICE // 10)
        cases = [
            ("a lone surrogate", "\ud800"),
            ("a surrogate in the first slice", "a\u00e9" + "\udc80" + body),
            ("a surrogate past the first slice", body * 3 + "\udc80" + body),
            ("surrogates across a slice boundary", "д" * (SLICE - 1) + "\ud83d\ude00" + body),
            ("a surrogate at the end", body + "\udfff"),
            ("a surrogate in a str subclass", Text(body + "\ud800")),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.assertRaises(UnicodeEncodeError) as expected:
                    str.encode(text, "utf-8")
                with self.assertRaises(UnicodeEncodeError) as caught:
                    Treebank.from_string(text)
                self.assertIs(type(caught.exception), UnicodeEncodeError)
                self.assertEqual(caught.exception.args, expected.exception.args)
                self.assertIs(caught.exception.object, text)
                self.assertIsNone(caught.exception.__context__)

    def test_other_objects_cannot_be_cast(self):
        for value, name in ((5, "int"), (b"x", "bytes"), (bytearray(b"x"), "bytearray"),
                            (None, "NoneType"), (["x"], "list")):
            with self.subTest(name):
                with self.assertRaises(TypeError) as caught:
                    Treebank.from_string(value)
                self.assertEqual(caught.exception.args,
                                 ("argument 'text': '%s' object cannot be cast as 'str'" % name,))


if __name__ == "__main__":
    unittest.main()
