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


# Code for a scenario (run_scenario) that needs every start of a thread to
# fail for a while, certainly: refuse_threads() lets the threads that ended
# go, has threads that wait take every stack that glibc keeps of them for
# the next ones (a new thread would need no new memory), then sets an
# address-space limit a few MiB above what the process maps, far less than
# a thread's stack; allow_threads() lifts it and ends those threads (in a
# child forked meanwhile they are gone). threads_refused() says whether a
# thread start fails now; threads_settled(), whether the process runs no
# thread but those of `threading` (a module's threads that ended are gone).
NO_THREADS = """
import resource, threading, time

_release = threading.Event()
_holders = []
_limit = resource.getrlimit(resource.RLIMIT_AS)

def _os_threads():
    with open("/proc/self/status") as status:
        return int(next(l for l in status if l.startswith("Threads:")).split()[1])

def threads_settled():
    deadline = time.monotonic() + 60
    while _os_threads() != threading.active_count() and time.monotonic() < deadline:
        time.sleep(0.01)
    return _os_threads() == threading.active_count()

def threads_refused():
    try:
        threading.Thread(target=lambda: None).start()
        return False
    except RuntimeError:
        return True

def refuse_threads():
    assert threads_settled(), "a thread is left running"
    _release.clear()
    _holders[:] = [threading.Thread(target=_release.wait, daemon=True) for _ in range(8)]
    for holder in _holders:
        holder.start()
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (4 << 20), _limit[1]))

def allow_threads():
    resource.setrlimit(resource.RLIMIT_AS, _limit)
    _release.set()
    for holder in _holders:
        holder.join()
"""


def run_scenario(code, *args, timeout=300, env=None):
    """Runs `code` in a fresh interpreter with `args` in sys.argv and the
    variables of `env` added to the environment, killing it after `timeout`
    seconds; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
    )


def scenario_result(test, process):
    """The JSON line the scenario printed last, once it has exited normally."""
    test.assertEqual(process.returncode, 0, "the interpreter ended abnormally:\n" + process.stderr)
    return json.loads(process.stdout.strip().splitlines()[-1])
