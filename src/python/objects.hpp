// The six Python classes of the module: their binding types, the layout of
// their objects, the borrow counter, and the process-wide type objects.
//
// Every class is a heap type named "builtins.<Class>": not instantiable from
// Python, not subclassable, immutable (its attributes cannot be set or
// deleted, and no object's __class__ can be set to or from it), without
// __dict__ or weak references, outside the cyclic garbage collector (objects
// hold no Python objects), compared and hashed by identity. So every object
// of a class holds its value: only new_object makes one.
//
// Thread rules: everything here needs the interpreter lock. Type objects are
// created once per Python runtime, by the module body, and kept until that
// runtime ends (python/runtime.hpp); the module is bound to the main
// interpreter, so one slot for each class is enough.
// Tree, Word, Pattern and Treebank objects may be used from any Python
// thread; the iterator objects only from the thread that created them.
#pragma once

#include "python/errors.hpp"
#include "python/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "process/fork_generation.hpp"
#include "query/pattern.hpp"
#include "streams/iterators.hpp"
#include "treebank/tree.hpp"

namespace quorindale::python {

// The binding types: the value of each class's objects.
struct PyTree {
  SharedTree inner;
};

struct PyWord {
  // A copy of the record; its ranges index `tree`'s flat storage.
  Word inner;
  SharedTree tree;
};

struct PyPattern {
  // Shared, never changed: py_search_trees searches with it where it is, and
  // a search that outlives its call (left behind on a thread of its own)
  // keeps its share. Streams take a copy.
  std::shared_ptr<const Pattern> inner;
};

struct PyTreebank {
  Treebank inner;
};

struct PyTreeIterator {
  TreeStream inner;
};

struct PyMatchIterator {
  MatchStream inner;
};

// The borrow counter of an object: 0 when free, n > 0 while n shared borrows
// are held, -1 while the one exclusive borrow is held. It guards against
// re-entry into an object; no sequence of Python calls makes it refuse.
class BorrowFlag {
 public:
  bool try_share() {
    int64_t seen = state_.load(std::memory_order_relaxed);
    while (seen != -1) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void unshare() { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() {
    int64_t free = 0;
    return state_.compare_exchange_strong(free, -1, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int64_t> state_{0};
};

// A shared borrow held for the lifetime of the guard.
class SharedBorrow {
 public:
  // RuntimeError "Already mutably borrowed" while the exclusive borrow is held.
  static PyResult<SharedBorrow> take(BorrowFlag& flag);
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->unshare();
  }

 private:
  explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

// The exclusive borrow, held for the lifetime of the guard.
class ExclusiveBorrow {
 public:
  // RuntimeError "Already borrowed" while any borrow is held.
  static PyResult<ExclusiveBorrow> take(BorrowFlag& flag);
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

// The memory of one object of a class whose binding type is T.
template <class T>
struct Object {
  PyObject ob_base;
  BorrowFlag borrow;
  // Iterator classes only: the thread that created the object
  // (PyThread_get_thread_ident); 0 for the other classes.
  unsigned long thread;
  // The process that created the object (process/fork_generation.hpp): an
  // iterator inherited by a forked child is bound to its parent's threads.
  uint64_t generation;
  T value;
};

template <class T>
Object<T>* object_cast(PyObject* object) {
  return reinterpret_cast<Object<T>*>(object);
}

// The type objects, created on the first call in each runtime; null with an
// exception set when creating one failed.
PyTypeObject* tree_type();
PyTypeObject* word_type();
PyTypeObject* pattern_type();
PyTypeObject* treebank_type();
PyTypeObject* tree_iterator_type();
PyTypeObject* match_iterator_type();

// Allocates an object of `type` through its allocation slot and moves `value`
// into it. On failure the interpreter's error (MemoryError) is returned and
// the value is dropped.
template <class T>
PyResult<PyRef> new_object(PyTypeObject* type, T value, unsigned long thread = 0) {
  if (type == nullptr) return unexpected(PyError::fetch());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (object == nullptr) return unexpected(PyError::fetch());
  Object<T>* self = object_cast<T>(object);
  new (&self->borrow) BorrowFlag();
  self->thread = thread;
  self->generation = fork_generation();
  new (&self->value) T(std::move(value));
  return PyRef::steal(object);
}

// Destroys the value, then frees the object through its type's free slot.
template <class T>
void free_object(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Object<T>* self = object_cast<T>(object);
  self->value.~T();
  self->borrow.~BorrowFlag();
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(object);
  Py_DECREF(type);
}

// The deallocation slot of the classes whose objects any thread may drop.
template <class T>
void dealloc_object(PyObject* object) {
  free_object<T>(object);
}

// Creates the type object of one class from its slots. `name` is the full
// "builtins.<Class>" name.
PyTypeObject* create_type(const char* name, int basicsize, PyType_Slot* slots);

// The type object in `slot`, created by create_type when the running runtime
// has none; null with an exception set when creating it failed.
PyTypeObject* type_of_runtime(RuntimeSlot<PyTypeObject>& slot, const char* name, int basicsize,
                              PyType_Slot* slots);

// Runs a member's body with a shared borrow of `self` held; the body gets
// the object's value.
template <class T, class Body>
PyResult<PyRef> with_shared(PyObject* self, Body&& body) {
  Object<T>* object = object_cast<T>(self);
  PyResult<SharedBorrow> borrow = SharedBorrow::take(object->borrow);
  if (!borrow.ok()) return unexpected(std::move(borrow).error());
  return body(object->value);
}

// New objects of the value classes.
PyResult<PyRef> new_tree_object(SharedTree tree);
PyResult<PyRef> new_word_object(const Word& word, SharedTree tree);

// Compiles query text into a PyPattern, or a ValueError "Query parse error: "
// followed by the compiler's text.
PyResult<PyPattern> py_compile_query(std::string_view query);

// What a child forked since `inherited` was compiled matches with instead:
// a copy whose regular expressions are compiled again, here. A thread of the
// parent may have been matching with the inherited ones at the fork (a
// search's own thread, another Python thread's search, a stream's worker),
// and RE2 builds its automata lazily under locks that such a thread then
// leaves held for ever. The inherited pattern is only read.
PyResult<std::shared_ptr<const Pattern>> compiled_for_child(const Pattern& inherited);

}  // namespace quorindale::python
