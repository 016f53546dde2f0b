// The module's entry point, PyInit_quorindale, and the module body that
// registers the six classes and two functions.
//
// The module is created once per Python runtime, by single-phase
// initialisation, and belongs to the main interpreter: every later import
// there returns the same object, and an import in any other interpreter fails
// with ImportError. The type objects live in one slot per class, which is
// sound only because of that. Binding to the main interpreter, rather than to
// whichever imports first, keeps a sub-interpreter (a plugin host's, say)
// that imports first from taking the module away from the program that runs
// it. A program that embeds Python and starts a new runtime after ending one
// gets a new module, with new classes, when it imports again
// (python/runtime.hpp).
#include <optional>

#include "python/functions.hpp"
#include "python/runtime.hpp"

namespace quorindale::python {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorindale",
    "",
    // No per-module state. Not -1: with -1 the interpreter would copy the
    // module into a second interpreter without calling PyInit_quorindale,
    // bypassing the refusal below.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The main interpreter's identifier: the first interpreter the runtime makes
// is numbered 0, and only that one is the main interpreter.
constexpr int64_t kMainInterpreter = 0;

// The module object once created in the running runtime. Filled under the
// interpreter lock; the module body runs no Python code, so the lock is never
// given up while it is filled and a concurrent import cannot see it half made.
RuntimeSlot<PyObject> module_cell;

// Appends `name` to __all__ (creating the list when missing) and sets the
// attribute. Returns the first error.
std::optional<PyError> add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyError::fetch();
  }
  PyRef name_object = PyRef::steal(PyUnicode_FromString(name));
  if (!name_object || PyList_Append(all.get(), name_object.get()) < 0 ||
      PyObject_SetAttrString(module, name, value) < 0) {
    return PyError::fetch();
  }
  return std::nullopt;
}

std::optional<PyError> add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return PyError::fetch();
  return add_attribute(module, name, reinterpret_cast<PyObject*>(type));
}

std::optional<PyError> add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return PyError::fetch();
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return PyError::fetch();
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return PyError::fetch();
  PyResult<std::string_view> text = to_text(name.get());
  if (!text.ok()) return std::move(text).error();
  return add_attribute(module, std::string(text.value()).c_str(), function.get());
}

PyObject* note_interpreter_exit(PyObject*, PyObject*) {
  interpreter_exiting.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef note_interpreter_exit_def = {"note_interpreter_exit", note_interpreter_exit,
                                         METH_NOARGS, nullptr};

// Sets interpreter_exiting (python/ref.hpp) from an atexit callback: they run
// before finalization begins, and so before any daemon thread can be ended.
// Importing atexit runs Python code, so this comes before the module object
// exists; the import system's lock on our name keeps other threads out.
std::optional<PyError> register_exit_note() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return PyError::fetch();
  PyRef callback = PyRef::steal(PyCFunction_New(&note_interpreter_exit_def, nullptr));
  if (!callback) return PyError::fetch();
  PyRef registered =
      PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!registered) return PyError::fetch();
  return std::nullopt;
}

std::optional<PyError> module_body(PyObject* module) {
  const std::pair<const char*, PyTypeObject* (*)()> classes[] = {
      {"Tree", tree_type},
      {"Word", word_type},
      {"Pattern", pattern_type},
      {"Treebank", treebank_type},
      {"TreeIterator", tree_iterator_type},
      {"MatchIterator", match_iterator_type},
  };
  for (const auto& [name, type] : classes) {
    if (auto error = add_class(module, name, type())) return error;
  }
  for (PyMethodDef* def : {&compile_query_def, &py_search_trees_def}) {
    if (auto error = add_function(module, def)) return error;
  }
  return std::nullopt;
}

PyResult<PyRef> init_module() {
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return unexpected(PyError::fetch());
  if (interpreter != kMainInterpreter) {
    return unexpected(PyError::own(
        PyExc_ImportError,
        "quorindale does not support sub-interpreters: only the main interpreter may import "
        "it"));
  }
  if (PyObject* made = module_cell.get()) return PyRef::borrow(made);

  if (!note_end_of_runtime()) {
    return unexpected(PyError::own(
        PyExc_ImportError,
        "quorindale cannot note the end of the Python runtime: the interpreter has no room for "
        "another Py_AtExit function"));
  }
  // An earlier runtime set this at its exit: this runtime's calls release the
  // references they drop. A daemon thread of the earlier runtime that stays
  // inside a call until now, without having tried to take the lock back
  // since that runtime began to finalize, would release its references into
  // a runtime that has gone; the interpreter gives such a thread no way to
  // run on in a new runtime either.
  interpreter_exiting.store(false, std::memory_order_release);
  if (auto error = register_exit_note()) return unexpected(std::move(*error));
  PyRef module = PyRef::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
  if (!module) return unexpected(PyError::fetch());
  if (auto error = module_body(module.get())) return unexpected(std::move(*error));
  module_cell.set(PyRef::borrow(module.get()).release());
  return module;
}

}  // namespace
}  // namespace quorindale::python

PyMODINIT_FUNC PyInit_quorindale() {
  return quorindale::python::guard_object(quorindale::python::init_module);
}
