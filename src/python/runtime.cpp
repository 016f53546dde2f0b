#include "python/runtime.hpp"

namespace quorindale::python {
namespace {

// Whether the running runtime will call end_of_runtime. Py_FinalizeEx
// forgets its Py_AtExit functions once it has called them, so each runtime
// needs its own.
bool end_noted = false;

void end_of_runtime() {
  ++runtimes_ended;
  end_noted = false;
}

}  // namespace

bool note_end_of_runtime() {
  if (!end_noted) end_noted = Py_AtExit(end_of_runtime) == 0;
  return end_noted;
}

}  // namespace quorindale::python
