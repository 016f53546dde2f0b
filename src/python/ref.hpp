// PyRef: one owned ("new") reference to a Python object, released on
// destruction. The module's only way of holding references, so that every
// early return drops what it took.
//
// Thread rules: a PyRef may be created, moved and destroyed only by a thread
// that holds the interpreter lock (destruction may run Python code), with one
// exception: a thread ended while the interpreter exits destroys its PyRefs
// without the lock, and they then keep their references (see below).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace quorindale::python {

// Set by an atexit callback that the module registers on import, so it is set
// before the interpreter starts to finalize. From then on a destroyed PyRef
// leaves its reference to the end of the runtime. The reason: a daemon
// thread that tries to take the lock back during finalization is ended by
// pthread_exit, and the unwinding destroys the PyRefs of our frames on its
// stack without the lock; releasing a reference then could free the object
// (and run its finalizer) without a thread state, while the main thread
// tears the interpreter down. A reference kept this late costs nothing: the
// runtime is about to end, and with it, mostly, the process. A program that
// embeds Python and starts a new runtime clears it when it imports the
// module there (python/module.cpp).
inline std::atomic<bool> interpreter_exiting{false};

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; null stays null (a failed API call).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (object_ != nullptr && !interpreter_exiting.load(std::memory_order_acquire)) {
      Py_DECREF(object_);
    }
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (a new reference, or null).
  PyObject* release() { return std::exchange(object_, nullptr); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace quorindale::python
