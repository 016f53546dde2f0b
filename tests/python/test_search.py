"""End-to-end reading, filtering and searching, checked against counts that
the tests derive from the files themselves."""

import collections
import gzip
import os
import shutil
import tempfile
import unittest

import quorindale
from fixtures import (SAMPLE, SKIP_NO_UD, SUBJECT_QUERY, clean_ud_files, read_sentences,
                      ud_available, ud_manifest)

Treebank = quorindale.Treebank

OBJ_QUERY = 'MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[obj]-> N; }'


def obj_pairs(words):
    """(verb form, noun form) of every word pair OBJ_QUERY matches, read from
    the columns directly."""
    pairs = []
    for word in words:
        if word[3] == "NOUN" and word[7] == "obj" and word[6] not in ("0", "_"):
            head = words[int(word[6]) - 1]
            if head[3] == "VERB":
                pairs.append((head[1], word[1]))
    return pairs


def found_pairs(matches):
    return [(tree.word(m["V"]).form, tree.word(m["N"]).form) for tree, m in matches]


def pairs_by_sentence(matches):
    """(sent_id, sorted pairs) for each run of matches in one sentence: the
    order of one sentence's matches is the matcher's own."""
    groups = []
    for tree, m in matches:
        sent_id = tree.metadata["sent_id"]
        if not groups or groups[-1][0] != sent_id:
            groups.append((sent_id, []))
        groups[-1][1].append((tree.word(m["V"]).form, tree.word(m["N"]).form))
    return [(sent_id, sorted(pairs)) for sent_id, pairs in groups]


@unittest.skipUnless(ud_available(), SKIP_NO_UD)
class RealTreebankTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = clean_ud_files()
        cls.sentences = {path: read_sentences(path) for path in cls.files}

    def expected_pairs(self, paths):
        return [pair for path in paths for _, words in self.sentences[path]
                for pair in obj_pairs(words)]

    def expected_by_sentence(self, paths):
        return [(sent_id, sorted(obj_pairs(words))) for path in paths
                for sent_id, words in self.sentences[path] if obj_pairs(words)]

    def test_ordered_trees_of_many_files_are_the_files_sentences_in_order(self):
        expected = [
            [(w[1], w[3], None if w[6] == "0" else int(w[6]) - 1) for w in words]
            for path in self.files
            for _, words in self.sentences[path]
        ]
        got = [[(w.form, w.upos, w.head) for w in tree]
               for tree in Treebank.from_files(self.files).trees()]
        self.assertEqual(len(got), len(expected))
        self.assertEqual(got, expected)

    def test_sentence_counts_agree_with_the_manifest(self):
        manifest = {row["path"]: int(row["sentences"]) for row in ud_manifest()}
        for path in self.files[:4]:
            with self.subTest(os.path.basename(path)):
                self.assertEqual(sum(1 for _ in Treebank.from_file(path).trees()), manifest[path])

    def test_search_finds_exactly_the_pairs_in_the_columns(self):
        expected = self.expected_pairs(self.files)
        self.assertGreater(len(expected), 1000)
        treebank = Treebank.from_files(self.files)
        self.assertEqual(pairs_by_sentence(treebank.search(OBJ_QUERY)),
                         self.expected_by_sentence(self.files))
        unordered = found_pairs(treebank.search(OBJ_QUERY, ordered=False))
        self.assertEqual(collections.Counter(unordered), collections.Counter(expected))

    def test_filter_keeps_exactly_the_sentences_with_a_match(self):
        path = self.files[0]
        expected = [[w[1] for w in words] for _, words in self.sentences[path] if obj_pairs(words)]
        pattern = quorindale.compile_query(OBJ_QUERY)
        for ordered in (True, False):
            with self.subTest(ordered=ordered):
                got = [[w.form for w in tree]
                       for tree in Treebank.from_file(path).filter(pattern, ordered)]
                if ordered:
                    self.assertEqual(got, expected)
                else:
                    self.assertCountEqual(got, expected)

    def test_pattern_object_and_query_text_find_the_same_matches(self):
        treebank = Treebank.from_files(self.files[:3])
        pattern = quorindale.compile_query(OBJ_QUERY)
        by_text = [(t.sentence_text, m) for t, m in treebank.search(OBJ_QUERY)]
        by_pattern = [(t.sentence_text, m) for t, m in treebank.search(pattern)]
        self.assertEqual(by_text, by_pattern)
        self.assertEqual(repr(pattern), "Pattern(2 vars)")

    def test_py_search_trees_agrees_with_the_stream(self):
        path = self.files[1]
        trees = list(Treebank.from_file(path).trees())
        self.assertEqual(pairs_by_sentence(quorindale.py_search_trees(trees, OBJ_QUERY)),
                         self.expected_by_sentence([path]))

    def test_gzip_input_is_recognised_by_content(self):
        path = self.files[2]
        with tempfile.TemporaryDirectory() as directory:
            packed = os.path.join(directory, "plain-looking-name.conllu")
            with open(path, "rb") as source, gzip.open(packed, "wb") as target:
                shutil.copyfileobj(source, target)
            self.assertEqual(pairs_by_sentence(Treebank.from_file(packed).search(OBJ_QUERY)),
                             self.expected_by_sentence([path]))

    def test_enhanced_dependencies_are_rejected_line_by_line(self):
        (row,) = [r for r in ud_manifest() if r["path"].endswith("en_ewt-ud-dev.conllu")]
        rejected = 0
        with open(row["path"], encoding="utf-8") as text:
            for line in text:
                columns = line.rstrip("\n").split("\t")
                if len(columns) == 10 and "-" not in columns[0]:
                    rejected += columns[8] != "_" or "." in columns[0]
        errors = trees = 0
        iterator = Treebank.from_file(row["path"]).trees()
        while True:
            try:
                next(iterator)
                trees += 1
            except ValueError as error:
                self.assertTrue(str(error).startswith("Parse error: "), str(error))
                errors += 1
            except StopIteration:
                break
        # Every word line of this file has enhanced dependencies, so every
        # sentence is given up and no tree remains.
        self.assertEqual(errors, rejected)
        self.assertEqual(trees, 0)


class SourcesTest(unittest.TestCase):
    def test_files_in_list_order_with_repeats(self):
        with tempfile.TemporaryDirectory() as directory:
            paths = []
            for name in ("a", "b"):
                paths.append(os.path.join(directory, name + ".conllu"))
                with open(paths[-1], "w", encoding="utf-8") as f:
                    f.write(SAMPLE.replace("\tThe\tthe\t", "\t%s\tthe\t" % name.upper()))
            for source in ([paths[1], paths[0], paths[1]], (paths[1], paths[0], paths[1])):
                firsts = [tree.word(0).form for tree in Treebank.from_files(source).trees()]
                self.assertEqual(firsts, ["B", "Hi", "Vamos", "A", "Hi", "Vamos", "B", "Hi", "Vamos"])

    def test_empty_file_list_yields_nothing(self):
        treebank = Treebank.from_files([])
        for stream in (treebank.trees(), treebank.trees(False), treebank.filter(SUBJECT_QUERY),
                       treebank.search(SUBJECT_QUERY, False)):
            self.assertEqual(list(stream), [])

    def test_a_treebank_can_be_iterated_again_and_in_parallel(self):
        treebank = Treebank.from_string(SAMPLE)
        first, second = treebank.trees(), treebank.trees()
        self.assertEqual(len(list(first)), 3)
        self.assertEqual(len(list(second)), 3)
        self.assertEqual(len(list(treebank.trees())), 3)

    def test_reprs_are_constant(self):
        for treebank in (Treebank.from_string(SAMPLE), Treebank.from_file("x"),
                         Treebank.from_files([])):
            self.assertEqual(repr(treebank), "<Treebank>")


class QueryErrorTest(unittest.TestCase):
    def test_every_entry_raises_the_same_query_error(self):
        treebank = Treebank.from_string(SAMPLE)
        trees = list(treebank.trees())
        bad = "MATCH { X [upos=]; }"
        calls = [
            lambda: quorindale.compile_query(bad),
            lambda: quorindale.py_search_trees(trees, bad),
            lambda: quorindale.py_search_trees([], bad),
            lambda: treebank.filter(bad),
            lambda: treebank.search(bad, ordered=False),
        ]
        messages = set()
        for call in calls:
            with self.assertRaises(ValueError) as caught:
                call()
            self.assertIs(type(caught.exception), ValueError)
            self.assertEqual(len(caught.exception.args), 1)
            messages.add(caught.exception.args[0])
        (message,) = messages
        self.assertTrue(message.startswith("Query parse error: Query error: "), message)


class PySearchTreesTest(unittest.TestCase):
    def setUp(self):
        self.trees = list(Treebank.from_string(SAMPLE).trees())

    def test_results_come_tree_by_tree_and_refer_to_the_given_trees(self):
        first, second, third = self.trees
        pattern = quorindale.compile_query(SUBJECT_QUERY)
        items = list(quorindale.py_search_trees((second, first, third, first), pattern))
        self.assertEqual([bindings for _, bindings in items], [{"V": 2, "S": 1}] * 2)
        for tree, _ in items:
            self.assertIsNot(tree, first)
            self.assertEqual(tree.sentence_text, first.sentence_text)
            self.assertEqual(tree.metadata, first.metadata)
            self.assertEqual([repr(w) for w in tree], [repr(w) for w in first])
        self.assertEqual(repr(pattern), "Pattern(2 vars)")
        self.assertEqual(len(list(quorindale.py_search_trees([first], pattern))), 1)

    def test_no_trees(self):
        self.assertEqual(list(quorindale.py_search_trees([], SUBJECT_QUERY)), [])

    def test_results_keep_their_trees_alive(self):
        iterator = quorindale.py_search_trees(self.trees, SUBJECT_QUERY)
        del self.trees
        ((tree, bindings),) = list(iterator)
        self.assertEqual(tree.word(bindings["S"]).form, "cat")


if __name__ == "__main__":
    unittest.main()
