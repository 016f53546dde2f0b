"""Small CoNLL-U fixtures of our own and helpers shared by the Python tests."""

import json
import os
import subprocess
import sys
import textwrap


def word_line(position, form, lemma, upos, xpos, feats, head, deprel, misc="_"):
    return "\t".join(
        [str(position), form, lemma, upos, xpos, feats, str(head), deprel, "_", misc]
    )


# Three sentences: a four-word one with comments, a repeated FEATS key, MISC
# and an XPOS "_"; a one-word one; and one with a multiword range line.
SAMPLE = "\n".join(
    [
        "# sent_id = s1",
        "# text = The cat sat down",
        "# genre = test",
        word_line(1, "The", "the", "DET", "DT", "Definite=Def|PronType=Art", 2, "det"),
        word_line(2, "cat", "cat", "NOUN", "NN", "Number=Sing|Case=Nom|Number=Plur", 3, "nsubj",
                  "SpaceAfter=No|Gloss=feline"),
        word_line(3, "sat", "sit", "VERB", "_", "Tense=Past", 0, "root"),
        word_line(4, "down", "down", "ADV", "RB", "_", 3, "advmod:lmod"),
        "",
        "# sent_id = s2",
        word_line(1, "Hi", "hi", "INTJ", "UH", "_", 0, "root"),
        "",
        "# text = Vamos al cine",
        word_line(1, "Vamos", "ir", "VERB", "_", "_", 0, "root"),
        "2-3\tal\t_\t_\t_\t_\t_\t_\t_\t_",
        word_line(2, "a", "a", "ADP", "_", "_", 4, "case"),
        word_line(3, "el", "el", "DET", "_", "_", 4, "det"),
        word_line(4, "cine", "cine", "NOUN", "_", "_", 1, "obl"),
        "",
        "",
    ]
)

# A query with literal tests only, on the first sentence of SAMPLE.
SUBJECT_QUERY = 'MATCH { V [upos="VERB"]; S []; V -[nsubj]-> S; }'

UD_DATA = os.environ.get("QUORINDALE_UD_DATA", "")
SKIP_NO_UD = "real treebanks not found (set QUORINDALE_UD_DATA to the folder of UD files)"


def ud_available():
    return bool(UD_DATA) and os.path.isdir(UD_DATA)


def ud_manifest():
    """MANIFEST.tsv rows as dicts, with the path made absolute."""
    with open(os.path.join(UD_DATA, "MANIFEST.tsv"), encoding="utf-8") as manifest:
        header = manifest.readline().rstrip("\n").split("\t")
        rows = []
        for line in manifest:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            row["path"] = os.path.join(UD_DATA, row["path"])
            rows.append(row)
    return rows


def clean_ud_files():
    """The real treebank files without empty nodes or enhanced dependencies,
    which the reader accepts line for line."""
    return [
        row["path"]
        for row in ud_manifest()
        if row["empty_node_lines"] == "0" and row["lines_with_enhanced_deps"] == "0"
    ]


def read_sentences(path):
    """Independent reading of a CoNLL-U file: one (sent_id, word rows) pair per
    sentence, the rows holding the ten columns, multiword range lines left out."""
    sentences = []
    sent_id = None
    words = []
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if not line:
                if words:
                    sentences.append((sent_id, words))
                sent_id, words = None, []
                continue
            if line.startswith("# sent_id = "):
                sent_id = line[len("# sent_id = "):]
                continue
            if line.startswith("#"):
                continue
            columns = line.split("\t")
            if "-" not in columns[0]:
                words.append(columns)
    if words:
        sentences.append((sent_id, words))
    return sentences


def run_scenario(code, *args, timeout=300):
    """Runs `code` in a fresh interpreter with `args` in sys.argv, killing it
    after `timeout` seconds; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=timeout,
    )


def scenario_result(test, process):
    """The JSON line the scenario printed last, once it has exited normally."""
    test.assertEqual(process.returncode, 0, "the interpreter ended abnormally:\n" + process.stderr)
    return json.loads(process.stdout.strip().splitlines()[-1])
