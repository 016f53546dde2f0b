"""Tree, Word and Pattern objects."""

import gc
import os
import tempfile
import unittest

import quorindale
from fixtures import SAMPLE, word_line


def trees_of(text):
    return list(quorindale.Treebank.from_string(text).trees())


def sentence(forms):
    lines = [word_line(i + 1, form, form, "X", "_", "_", 0 if i == 0 else 1, "dep")
             for i, form in enumerate(forms)]
    return "\n".join(lines) + "\n\n"


class TreeTest(unittest.TestCase):
    def setUp(self):
        self.first, self.second, self.third = trees_of(SAMPLE)

    def test_repr_shows_up_to_three_forms(self):
        cases = [
            (["a"], "<Tree len=1 words='a'>"),
            (["a", "b", "c"], "<Tree len=3 words='a b c'>"),
            (["a", "b", "c", "d"], "<Tree len=4 words='a b c ...'>"),
            (["it's", "\"q\"", "x", "y", "z"], "<Tree len=5 words='it's \"q\" x ...'>"),
        ]
        for forms, expected in cases:
            with self.subTest(forms=forms):
                (tree,) = trees_of(sentence(forms))
                self.assertEqual(repr(tree), expected)
                self.assertEqual(len(tree), len(forms))

    def test_tree_without_words(self):
        (tree,) = trees_of("1-2\tal\t_\t_\t_\t_\t_\t_\t_\t_\n\n")
        self.assertEqual(len(tree), 0)
        self.assertFalse(tree)
        self.assertEqual(list(tree), [])
        self.assertEqual(repr(tree), "<Tree (empty)>")
        with self.assertRaises(IndexError) as caught:
            tree.word(0)
        self.assertEqual(caught.exception.args, ("word index out of range: 0",))

    def test_indexing(self):
        tree = self.first
        self.assertEqual(len(tree), 4)
        self.assertTrue(tree)
        with self.assertRaises(IndexError) as caught:
            tree[4]
        self.assertEqual(caught.exception.args, ("word index out of range: 4",))
        with self.assertRaises(IndexError) as caught:
            tree.word(2**64 - 1)
        self.assertEqual(caught.exception.args, ("word index out of range: 18446744073709551615",))
        by_keyword = tree.word(id=0)
        by_index = tree[0]
        self.assertIsNot(by_keyword, by_index)
        self.assertEqual(repr(by_keyword), repr(by_index))

    def test_iteration_gives_every_word_in_position_order(self):
        words = list(self.first)
        self.assertEqual([w.form for w in words], ["The", "cat", "sat", "down"])
        for word in words:
            for child in word.children_ids:
                self.assertEqual(words[child].head, words.index(word))

    def test_sentence_text_and_metadata_in_file_order(self):
        self.assertEqual(self.first.sentence_text, "The cat sat down")
        self.assertEqual(list(self.first.metadata.items()), [("sent_id", "s1"), ("genre", "test")])
        self.assertIsNone(self.second.sentence_text)
        self.assertEqual(self.second.metadata, {"sent_id": "s2"})
        self.assertEqual(self.third.metadata, {})

    def test_returned_containers_are_copies(self):
        metadata = self.first.metadata
        metadata["sent_id"] = "changed"
        word = self.first.word(1)
        word.feats.clear()
        word.misc["Gloss"] = "changed"
        word.children_ids.append(7)
        self.assertEqual(self.first.metadata["sent_id"], "s1")
        self.assertEqual(word.feats, {"Number": "Plur", "Case": "Nom"})
        self.assertEqual(word.misc["Gloss"], "feline")
        self.assertEqual(self.first.word(2).children_ids, [1, 3])


class WordTest(unittest.TestCase):
    def setUp(self):
        self.first, _, self.third = trees_of(SAMPLE)

    def test_columns(self):
        rows = [
            # id, token_id, form, lemma, upos, xpos, deprel, head
            (0, 1, "The", "the", "DET", "DT", "det", 1),
            (1, 2, "cat", "cat", "NOUN", "NN", "nsubj", 2),
            (2, 3, "sat", "sit", "VERB", None, "root", None),
            (3, 4, "down", "down", "ADV", "RB", "advmod:lmod", 2),
        ]
        for position, row in enumerate(rows):
            word = self.first.word(position)
            got = (word.id, word.token_id, word.form, word.lemma, word.upos, word.xpos,
                   word.deprel, word.head)
            self.assertEqual(got, row)

    def test_underscore_is_none_only_for_xpos(self):
        (tree,) = trees_of(word_line(1, "_", "_", "_", "_", "_", 0, "_") + "\n\n")
        word = tree.word(0)
        self.assertEqual((word.form, word.lemma, word.upos, word.deprel), ("_", "_", "_", "_"))
        self.assertIsNone(word.xpos)
        self.assertEqual((word.feats, word.misc), ({}, {}))

    def test_feats_and_misc_in_column_order_with_the_last_value(self):
        cat = self.first.word(1)
        self.assertEqual(list(cat.feats.items()), [("Number", "Plur"), ("Case", "Nom")])
        self.assertEqual(list(cat.misc.items()), [("SpaceAfter", "No"), ("Gloss", "feline")])
        self.assertEqual(self.first.word(3).feats, {})

    def test_relatives(self):
        the, cat, sat, down = self.first
        self.assertIsNone(sat.parent())
        self.assertEqual(repr(the.parent()), repr(cat))
        self.assertEqual(sat.children_ids, [1, 3])
        self.assertEqual([w.form for w in sat.children()], ["cat", "down"])
        self.assertEqual(the.children(), [])
        self.assertEqual(the.children_ids, [])
        cases = [("nsubj", ["cat"]), ("advmod", []), ("advmod:lmod", ["down"]), ("obj", [])]
        for deprel, forms in cases:
            with self.subTest(deprel=deprel):
                self.assertEqual([w.form for w in sat.children_by_deprel(deprel)], forms)
                self.assertEqual([w.form for w in sat.children_by_deprel(deprel=deprel)], forms)

    def test_repr_shows_the_id_field_not_the_position(self):
        self.assertEqual(repr(self.first.word(0)),
                         "<Word id=0 form='The' lemma='the' upos='DET' deprel='det'>")
        # After the range line "2-3" the id runs one ahead of the position.
        a = self.third.word(1)
        self.assertEqual(repr(a), "<Word id=2 form='a' lemma='a' upos='ADP' deprel='case'>")
        self.assertEqual(a.token_id, 2)
        self.assertEqual([w.form for w in self.third], ["Vamos", "a", "el", "cine"])
        self.assertEqual(self.third.word(3).id, 4)

    def test_words_outlive_their_tree_and_iterator(self):
        iterator = quorindale.Treebank.from_string(SAMPLE).trees()
        tree = next(iterator)
        word = tree.word(0)
        del tree, iterator
        gc.collect()
        self.assertEqual(word.form, "The")
        self.assertEqual(word.parent().parent().form, "sat")

    def test_invalid_utf8_is_replaced(self):
        line = b"\t".join([b"1", b"caf\xe9", b"\xf0\x9f", b"X", b"_", b"K=v\xff", b"0", b"root",
                           b"_", b"_"])
        with tempfile.NamedTemporaryFile("wb", suffix=".conllu", delete=False) as f:
            f.write(line + b"\n\n")
        try:
            (tree,) = list(quorindale.Treebank.from_file(f.name).trees())
        finally:
            os.unlink(f.name)
        word = tree.word(0)
        self.assertEqual(word.form, "caf\ufffd")
        self.assertEqual(word.lemma, "\ufffd")
        self.assertEqual(word.feats, {"K": "v\ufffd"})
        self.assertEqual(repr(word),
                         "<Word id=0 form='caf\ufffd' lemma='\ufffd' upos='X' deprel='root'>")
        self.assertEqual(repr(tree), "<Tree len=1 words='caf\ufffd'>")


class PatternTest(unittest.TestCase):
    def test_repr_counts_match_variables_only(self):
        cases = [
            ("MATCH { X []; }", "Pattern(1 vars)"),
            ("MATCH { A []; B []; A -> B; } EXCEPT { C []; A -> C; }", "Pattern(2 vars)"),
            ("MATCH { A []; B []; C []; } OPTIONAL { D []; A -> D; }", "Pattern(3 vars)"),
        ]
        for query, expected in cases:
            with self.subTest(query):
                self.assertEqual(repr(quorindale.compile_query(query)), expected)


if __name__ == "__main__":
    unittest.main()
