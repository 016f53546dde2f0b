"""Binding and conversion of call arguments, with the exact TypeError texts."""

import pathlib
import unittest

import quorindale
from fixtures import SAMPLE, SUBJECT_QUERY

Treebank = quorindale.Treebank

STR_IS_NOT_A_SEQUENCE = "a str is not accepted where a sequence is expected; pass a list or a tuple"

QUERY_ARG_INT = (
    "argument 'pattern': failed to extract enum QueryArg ('String | Pattern')\n"
    "- variant String (String): TypeError: failed to extract field QueryArg::String.0, "
    "caused by TypeError: 'int' object cannot be cast as 'str'\n"
    "- variant Pattern (Pattern): TypeError: failed to extract field QueryArg::Pattern.0, "
    "caused by TypeError: 'int' object cannot be cast as 'Pattern'"
)


def numpy_like_bool(name, module="numpy", truth=True):
    """A scalar class that looks like NumPy's boolean to the module."""
    return type(name, (), {"__module__": module, "__bool__": lambda self: truth})()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIndex:
    def __index__(self):
        raise TypeError("no index here") from KeyError("root cause")


class SequenceWithoutLength(list):
    def __len__(self):
        raise RuntimeError("length is unknown")


class SequenceFailingIteration(list):
    def __init__(self, failure):
        super().__init__()
        self.failure = failure

    def __iter__(self):
        raise self.failure


class ArgumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.treebank = Treebank.from_string(SAMPLE)
        cls.tree = next(cls.treebank.trees())
        cls.word = cls.tree.word(0)

    def calls(self):
        """(description, call, exception class, exact message)."""
        tb, tree, word = self.treebank, self.tree, self.word
        q = SUBJECT_QUERY
        return [
            # Binding.
            ("trees with two positionals", lambda: tb.trees(True, False), TypeError,
             "Treebank.trees() takes from 0 to 1 positional arguments but 2 were given"),
            ("ordered twice", lambda: tb.trees(True, ordered=True), TypeError,
             "Treebank.trees() got multiple values for argument 'ordered'"),
            ("wrong keyword", lambda: Treebank.from_file(path="x"), TypeError,
             "Treebank.from_file() got an unexpected keyword argument 'path'"),
            ("non-ASCII keyword", lambda: Treebank.from_string(**{"tëxt": "x"}), TypeError,
             "Treebank.from_string() got an unexpected keyword argument 'tëxt'"),
            ("from_string surplus", lambda: Treebank.from_string("a", "b"), TypeError,
             "Treebank.from_string() takes 1 positional arguments but 2 were given"),
            ("from_string missing", lambda: Treebank.from_string(), TypeError,
             "Treebank.from_string() missing 1 required positional argument: 'text'"),
            ("compile_query missing", lambda: quorindale.compile_query(), TypeError,
             "compile_query() missing 1 required positional argument: 'query'"),
            ("py_search_trees missing both", lambda: quorindale.py_search_trees(), TypeError,
             "py_search_trees() missing 2 required positional arguments: 'trees' and 'pattern'"),
            ("py_search_trees missing one", lambda: quorindale.py_search_trees(pattern=q),
             TypeError, "py_search_trees() missing 1 required positional argument: 'trees'"),
            ("py_search_trees surplus", lambda: quorindale.py_search_trees([], q, 3), TypeError,
             "py_search_trees() takes 2 positional arguments but 3 were given"),
            ("unexpected after valid keywords",
             lambda: quorindale.py_search_trees(trees=[], pattern=q, extra=1), TypeError,
             "py_search_trees() got an unexpected keyword argument 'extra'"),
            ("search missing pattern", lambda: tb.search(ordered=True), TypeError,
             "Treebank.search() missing 1 required positional argument: 'pattern'"),
            ("filter surplus", lambda: tb.filter(q, True, 1), TypeError,
             "Treebank.filter() takes from 1 to 2 positional arguments but 3 were given"),
            ("word missing id", lambda: tree.word(), TypeError,
             "Tree.word() missing 1 required positional argument: 'id'"),
            ("word id twice", lambda: tree.word(0, id=0), TypeError,
             "Tree.word() got multiple values for argument 'id'"),
            ("children_by_deprel keyword", lambda: word.children_by_deprel(label="det"),
             TypeError, "Word.children_by_deprel() got an unexpected keyword argument 'label'"),
            # Text.
            ("text int", lambda: Treebank.from_string(5), TypeError,
             "argument 'text': 'int' object cannot be cast as 'str'"),
            ("path object", lambda: Treebank.from_file(pathlib.Path("x.conllu")), TypeError,
             "argument 'file_path': 'PosixPath' object cannot be cast as 'str'"),
            ("path bytes", lambda: Treebank.from_file(b"x.conllu"), TypeError,
             "argument 'file_path': 'bytes' object cannot be cast as 'str'"),
            ("query int", lambda: quorindale.compile_query(5), TypeError,
             "argument 'query': 'int' object cannot be cast as 'str'"),
            ("deprel int", lambda: word.children_by_deprel(5), TypeError,
             "argument 'deprel': 'int' object cannot be cast as 'str'"),
            # Sequences.
            ("paths str", lambda: Treebank.from_files("a.conllu"), TypeError,
             "argument 'file_paths': " + STR_IS_NOT_A_SEQUENCE),
            ("paths generator", lambda: Treebank.from_files(p for p in ["a"]), TypeError,
             "argument 'file_paths': 'generator' object cannot be cast as 'Sequence'"),
            ("paths set", lambda: Treebank.from_files({"a"}), TypeError,
             "argument 'file_paths': 'set' object cannot be cast as 'Sequence'"),
            ("paths dict", lambda: Treebank.from_files({"a": 1}), TypeError,
             "argument 'file_paths': 'dict' object cannot be cast as 'Sequence'"),
            ("paths holding an int", lambda: Treebank.from_files(["a", 1]), TypeError,
             "argument 'file_paths': 'int' object cannot be cast as 'str'"),
            ("paths iteration TypeError",
             lambda: Treebank.from_files(SequenceFailingIteration(TypeError("cannot iterate"))),
             TypeError, "argument 'file_paths': cannot iterate"),
            ("paths iteration RuntimeError",
             lambda: Treebank.from_files(SequenceFailingIteration(RuntimeError("broken"))),
             RuntimeError, "broken"),
            ("trees str", lambda: quorindale.py_search_trees("abc", q), TypeError,
             "argument 'trees': " + STR_IS_NOT_A_SEQUENCE),
            ("trees generator", lambda: quorindale.py_search_trees((t for t in [tree]), q),
             TypeError, "argument 'trees': 'generator' object cannot be cast as 'Sequence'"),
            ("trees holding a Word", lambda: quorindale.py_search_trees([tree, word], q),
             TypeError, "argument 'trees': 'Word' object cannot be cast as 'Tree'"),
            ("both bad: trees first", lambda: quorindale.py_search_trees(5, 5), TypeError,
             "argument 'trees': 'int' object cannot be cast as 'Sequence'"),
            # Flags.
            ("ordered 1", lambda: tb.trees(1), TypeError,
             "argument 'ordered': 'int' object cannot be cast as 'bool'"),
            ("ordered 0", lambda: tb.trees(ordered=0), TypeError,
             "argument 'ordered': 'int' object cannot be cast as 'bool'"),
            ("ordered None", lambda: tb.filter(q, None), TypeError,
             "argument 'ordered': 'NoneType' object cannot be cast as 'bool'"),
            ("bool_ outside numpy", lambda: tb.trees(numpy_like_bool("bool_", "mynumpy")),
             TypeError, "argument 'ordered': 'bool_' object cannot be cast as 'bool'"),
            ("bad ordered wins over bad query", lambda: tb.search("not a query", 1), TypeError,
             "argument 'ordered': 'int' object cannot be cast as 'bool'"),
            # Query arguments.
            ("pattern int", lambda: tb.search(5), TypeError, QUERY_ARG_INT),
            ("pattern int in filter", lambda: tb.filter(5), TypeError, QUERY_ARG_INT),
            ("pattern int in py_search_trees", lambda: quorindale.py_search_trees([], 5),
             TypeError, QUERY_ARG_INT),
            ("bad pattern wins over bad ordered", lambda: tb.search(5, 1), TypeError,
             QUERY_ARG_INT),
            # Unsigned indexes.
            ("id str", lambda: tree.word("0"), TypeError,
             "argument 'id': 'str' object cannot be interpreted as an integer"),
            ("subscript str", lambda: tree["0"], TypeError,
             "argument 'id': 'str' object cannot be interpreted as an integer"),
            ("subscript float", lambda: tree[0.0], TypeError,
             "argument 'id': 'float' object cannot be interpreted as an integer"),
            ("id negative", lambda: tree.word(-1), OverflowError,
             "can't convert negative int to unsigned"),
            ("subscript negative", lambda: tree[-1], OverflowError,
             "can't convert negative int to unsigned"),
            ("id 2**64", lambda: tree.word(2**64), OverflowError,
             "int too big to convert"),
            ("negative through __index__", lambda: tree.word(Index(-3)), OverflowError,
             "can't convert negative int to unsigned"),
        ]

    def test_bad_calls_raise_exact_errors(self):
        for description, call, exception, message in self.calls():
            with self.subTest(description):
                with self.assertRaises(exception) as caught:
                    call()
                self.assertIs(type(caught.exception), exception)
                self.assertEqual(caught.exception.args, (message,))

    def test_prefixed_type_error_keeps_the_cause(self):
        with self.assertRaises(TypeError) as caught:
            self.tree.word(FailingIndex())
        self.assertEqual(str(caught.exception), "argument 'id': no index here")
        self.assertIsInstance(caught.exception.__cause__, KeyError)

    def test_unencodable_text_raises_the_interpreters_error(self):
        for call in (
            lambda: Treebank.from_string("\ud800"),
            lambda: quorindale.compile_query("MATCH { X [lemma=\"\udc80\"]; }"),
            lambda: self.word.children_by_deprel("\ud800"),
            lambda: Treebank.from_files(["ok", "\ud800"]),
        ):
            with self.assertRaises(UnicodeEncodeError):
                call()

    def test_unencodable_query_text_is_a_query_argument_type_error(self):
        with self.assertRaises(TypeError) as caught:
            self.treebank.search("\ud800")
        lines = str(caught.exception).split("\n")
        self.assertEqual(len(lines), 3)
        self.assertIn("caused by UnicodeEncodeError: ", lines[1])
        self.assertTrue(lines[2].endswith("'str' object cannot be cast as 'Pattern'"))

    def test_accepted_values(self):
        class Text(str):
            pass

        tb = Treebank.from_string(Text(SAMPLE))
        self.assertEqual(len(list(tb.trees())), 3)
        self.assertEqual(repr(Treebank.from_file(Text("x.conllu"))), "<Treebank>")
        self.assertEqual(repr(Treebank.from_files(("a", "b"))), "<Treebank>")
        self.assertEqual(repr(Treebank.from_files(SequenceWithoutLength(["a"]))), "<Treebank>")
        for flag in (True, False, numpy_like_bool("bool_"), numpy_like_bool("bool", truth=False)):
            with self.subTest(flag=flag):
                self.assertEqual(len(list(tb.trees(flag))), 3)
                self.assertEqual(len(list(tb.trees(ordered=flag))), 3)
        self.assertEqual(self.tree.word(Index(1)).form, "cat")
        self.assertEqual(self.tree[True].form, "cat")
        self.assertEqual(self.tree.word(id=2).form, "sat")

    def test_numpy_bool_is_converted_by_its_bool_method(self):
        failing = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: 1 / 0})()
        with self.assertRaises(ZeroDivisionError):
            self.treebank.trees(failing)


if __name__ == "__main__":
    unittest.main()
