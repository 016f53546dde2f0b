"""Installs the project with pip, offline, into a fresh venv of the running
interpreter, then imports and uses the installed module from outside the
source tree.

Usage: venv_install.py SOURCE_ROOT VENV_DIR
"""

import os
import shutil
import subprocess
import sys

USE_INSTALLED = r'''
import importlib.metadata
import sys

import quorindale

assert quorindale.__file__.startswith(sys.prefix), quorindale.__file__
assert quorindale.__file__.endswith("quorindale.abi3.so"), quorindale.__file__
wheel = importlib.metadata.distribution("quorindale").read_text("WHEEL")
assert "Tag: cp312-abi3-" in wheel, wheel

text = (
    "1\tI\tI\tPRON\t_\t_\t2\tnsubj\t_\t_\n"
    "2\tsee\tsee\tVERB\t_\t_\t0\troot\t_\t_\n"
    "3\tdogs\tdog\tNOUN\t_\t_\t2\tobj\t_\t_\n"
    "\n"
)
query = 'MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[obj]-> N; }'
found = [(tree.word(m["V"]).form, tree.word(m["N"]).form)
         for tree, m in quorindale.Treebank.from_string(text).search(query)]
assert found == [("see", "dogs")], found
print("installed module works:", quorindale.__file__)
'''


def main():
    root, target = sys.argv[1], sys.argv[2]
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", target], check=True)
    python = os.path.join(target, "bin", "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "-q", root],
        check=True,
        env=env,
    )
    subprocess.run([python, "-c", USE_INSTALLED], check=True, cwd=target, env=env)
    shutil.rmtree(target)


if __name__ == "__main__":
    main()
