#include "python/iterators.hpp"

#include "python/without_lock.hpp"

#include <errno.h>

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quorindale::python {
namespace {

constexpr const char* kTreeIteratorDoc =
    "Iterator over trees from a treebank.\n"
    "\n"
    "Note: Marked as unsendable because iterators have mutable state and shouldn't\n"
    "be shared across threads. However, we release the GIL during iteration to allow\n"
    "other Python threads to run in parallel.";

constexpr const char* kMatchIteratorDoc =
    "Iterator over (tree, match) tuples from a pattern search.\n"
    "\n"
    "Note: Marked as unsendable because iterators have mutable state and shouldn't\n"
    "be shared across threads. However, we release the GIL during iteration to allow\n"
    "other Python threads to run in parallel.";

// The type paths that name the classes in thread-binding failures.
constexpr char kTreeIteratorPath[] = "quorindale::python::PyTreeIterator";
constexpr char kMatchIteratorPath[] = "quorindale::python::PyMatchIterator";

// Advancing an iterator in a child forked since it was made: its stream is
// the parent's.
PyError inherited_iterator(const char* path) {
  return PyError::panic(std::string(path) +
                        " is unsendable, but sent to another process (a child forked from the "
                        "one that created it)");
}

// The thread binding: only the creating thread may use an iterator object. A
// child forked from the creating process has none of its threads, only a copy
// of one: its stream is the parent's.
template <class T>
PyResult<Object<T>*> bound_object(PyObject* self, const char* path) {
  Object<T>* object = object_cast<T>(self);
  if (inherited_from_parent(object->generation)) return unexpected(inherited_iterator(path));
  const unsigned long caller = PyThread_get_thread_ident();
  if (caller != object->thread) {
    return unexpected(PyError::panic(
        std::string(path) + " is unsendable, but sent to another thread (calling thread " +
        std::to_string(caller) + " != creating thread " + std::to_string(object->thread) + ")"));
  }
  return object;
}

template <class T, const char* Path>
PyObject* iterator_iter(PyObject* self) {
  return guard_object([self]() -> PyResult<PyRef> {
    PyResult<Object<T>*> object = bound_object<T>(self, Path);
    if (!object.ok()) return unexpected(std::move(object).error());
    PyResult<SharedBorrow> borrow = SharedBorrow::take(object.value()->borrow);
    if (!borrow.ok()) return unexpected(std::move(borrow).error());
    return PyRef::borrow(self);
  });
}

PyResult<PyRef> tree_value(SharedTree tree) {
  return new_tree_object(std::move(tree));
}

// One match as a (Tree, dict) pair. The dict lists the variables in the
// query's order (MATCH variables in declaration order, then OPTIONAL ones);
// an OPTIONAL variable that no solution bound is left out.
PyResult<PyRef> tree_value(Match match) {
  PyResult<PyRef> tree = new_tree_object(match.tree());
  if (!tree.ok()) return tree;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return unexpected(PyError::api_failure());
  const std::vector<std::string>& names = match.names();
  const std::span<const uint32_t> positions = match.positions();
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] == kUnbound) continue;
    PyRef key = PyRef::steal(
        PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size())));
    if (!key) return unexpected(PyError::api_failure());
    PyRef position = PyRef::steal(PyLong_FromUnsignedLong(positions[i]));
    if (!position) return unexpected(PyError::api_failure());
    if (PyDict_SetItem(dict.get(), key.get(), position.get()) < 0) {
      return unexpected(PyError::fetch());
    }
  }
  PyRef pair = PyRef::steal(PyTuple_New(2));
  if (!pair) return unexpected(PyError::api_failure());
  PyTuple_SetItem(pair.get(), 0, tree.value().release());
  PyTuple_SetItem(pair.get(), 1, dict.release());
  return pair;
}

// __next__: takes an item that is at hand with the interpreter lock held, and
// gives the lock up only to wait for one; then converts it with the lock held.
// Null without an exception is the end.
//
// The wait is a loop of (give up the lock, wait at most kSignalCheckInterval,
// take it back, look again); a turn that finds nothing runs the signal
// handlers, and what they raise (KeyboardInterrupt) ends the call. Nothing has
// been taken from the stream then, so the next call goes on where this one
// stopped. A handler that forks leaves the child inside this call, on the
// parent's stream, which in the child ends with the items it already held:
// the child's call fails as any use of an inherited iterator does, instead of
// ending the iteration as if the input were done.
template <class T, const char* Path>
PyObject* iterator_next(PyObject* self) {
  return guard_object([self]() -> PyResult<PyRef> {
    PyResult<Object<T>*> object = bound_object<T>(self, Path);
    if (!object.ok()) return unexpected(std::move(object).error());
    PyResult<ExclusiveBorrow> borrow = ExclusiveBorrow::take(object.value()->borrow);
    if (!borrow.ok()) return unexpected(std::move(borrow).error());
    auto& stream = object.value()->value.inner;
    auto item = stream.try_next();
    while (!item && !stream.ended()) {
      without_lock([&stream] { (void)stream.wait_for(kSignalCheckInterval); });
      item = stream.try_next();
      if (!item && !stream.ended() && PyErr_CheckSignals() < 0) {
        return unexpected(PyError::fetch());
      }
      if (inherited_from_parent(object.value()->generation)) {
        return unexpected(inherited_iterator(Path));
      }
    }
    if (!item) return PyRef();
    if (auto* error = std::get_if<TreebankError>(&*item)) {
      return unexpected(treebank_error(*error));
    }
    return tree_value(std::get<0>(std::move(*item)));
  });
}

// Deallocation. On a thread other than the creator's, the drop is reported
// as unraisable; the stream is still dropped with the object, which ends its
// producer, instead of keeping the producer waiting for the life of the
// process. In a forked child the stream is the parent's and dropping it here
// leaves it to the parent (streams/channel.hpp): nothing to report, whatever
// thread drops it.
template <class T, const char* Path>
void iterator_dealloc(PyObject* self) {
  Object<T>* object = object_cast<T>(self);
  if (!inherited_from_parent(object->generation) && object->thread != PyThread_get_thread_ident()) {
    PyObject* pending = PyErr_GetRaisedException();
    const std::string message =
        std::string(Path) + " is unsendable, but is being dropped on another thread";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
  }
  free_object<T>(self);
}

PyType_Slot tree_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc<PyTreeIterator, kTreeIteratorPath>)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_iter<PyTreeIterator, kTreeIteratorPath>)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<PyTreeIterator, kTreeIteratorPath>)},
    {Py_tp_doc, const_cast<char*>(kTreeIteratorDoc)},
    {0, nullptr},
};

PyType_Slot match_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc<PyMatchIterator, kMatchIteratorPath>)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_iter<PyMatchIterator, kMatchIteratorPath>)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<PyMatchIterator, kMatchIteratorPath>)},
    {Py_tp_doc, const_cast<char*>(kMatchIteratorDoc)},
    {0, nullptr},
};

// Made on first use in each runtime, under the interpreter lock.
RuntimeSlot<PyTypeObject> tree_iterator_type_object;
RuntimeSlot<PyTypeObject> match_iterator_type_object;

}  // namespace

PyTypeObject* tree_iterator_type() {
  return type_of_runtime(tree_iterator_type_object, "builtins.TreeIterator",
                         sizeof(Object<PyTreeIterator>), tree_iterator_slots);
}

PyTypeObject* match_iterator_type() {
  return type_of_runtime(match_iterator_type_object, "builtins.MatchIterator",
                         sizeof(Object<PyMatchIterator>), match_iterator_slots);
}

PyResult<PyRef> new_tree_iterator(TreeStream stream) {
  return new_object(tree_iterator_type(), PyTreeIterator{std::move(stream)},
                    PyThread_get_thread_ident());
}

PyResult<PyRef> new_match_iterator(MatchStream stream) {
  return new_object(match_iterator_type(), PyMatchIterator{std::move(stream)},
                    PyThread_get_thread_ident());
}

PyError treebank_error(const TreebankError& error) {
  if (const auto* parse = std::get_if<TreebankError::Parse>(error.value.get())) {
    return PyError::own(PyExc_ValueError, "Parse error: " + conllu::to_string(parse->error));
  }
  if (const auto* open = std::get_if<TreebankError::FileOpen>(error.value.get())) {
    return PyError::own(PyExc_OSError,
                        "Failed to open file " + open->path + ": " + open->source.text());
  }
  const IoError& io = std::get<TreebankError::Io>(*error.value).error;
  // The stream's own out-of-memory items carry their text alone.
  if (io.code == ENOMEM) return PyError::own(PyExc_MemoryError, io.message);
  return PyError::own(PyExc_OSError, io.text());
}

}  // namespace quorindale::python
