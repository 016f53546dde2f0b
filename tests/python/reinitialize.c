/* A program that embeds Python and runs one script in a fresh Python runtime
 * several times over in one process: Py_Initialize, the script,
 * Py_FinalizeEx, and again. test_module.py builds it with the C compiler and
 * the flags of `python3.x-config --embed` of the interpreter under test.
 *
 * Usage: reinitialize RUNS SCRIPT. Exits 1 when a run's script raised or its
 * finalization failed, after every run. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RUNS SCRIPT\n", argv[0]);
    return 2;
  }
  const int runs = atoi(argv[1]);
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    Py_Initialize();
    if (PyRun_SimpleString(argv[2]) != 0) status = 1;
    if (Py_FinalizeEx() != 0) status = 1;
    fflush(stdout);
  }
  return status;
}
