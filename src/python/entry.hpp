// Adapters from the interpreter's calling conventions to the module's member
// bodies. Each runs the body under the guard (python/errors.hpp) and with a
// shared borrow of the receiver, so bodies are plain functions that return a
// PyResult and never see a raw PyObject* they must release.
//
// Thread rules: called by the interpreter with its lock held.
#pragma once

#include "python/args.hpp"

namespace quorindale::python {

// A property getter: `Get` reads the object's value.
template <class T, PyResult<PyRef> (*Get)(T&)>
PyObject* getter_entry(PyObject* self, void*) {
  return guard_object([self] { return with_shared<T>(self, Get); });
}

// A method without parameters (METH_NOARGS).
template <class T, PyResult<PyRef> (*Body)(T&)>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard_object([self] { return with_shared<T>(self, Body); });
}

// A method with parameters (METH_FASTCALL | METH_KEYWORDS). The arguments are
// bound before the receiver is borrowed; `Body` converts them.
template <class T, const Signature& Sig, PyResult<PyRef> (*Body)(T&, const BoundArgs&)>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&]() -> PyResult<PyRef> {
    PyResult<BoundArgs> bound = bind_arguments(Sig, args, nargs, kwnames);
    if (!bound.ok()) return unexpected(std::move(bound).error());
    return with_shared<T>(self, [&](T& value) { return Body(value, bound.value()); });
  });
}

// A class method or module function (METH_FASTCALL | METH_KEYWORDS): no
// receiver to borrow.
template <const Signature& Sig, PyResult<PyRef> (*Body)(const BoundArgs&)>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&]() -> PyResult<PyRef> {
    PyResult<BoundArgs> bound = bind_arguments(Sig, args, nargs, kwnames);
    if (!bound.ok()) return unexpected(std::move(bound).error());
    return Body(bound.value());
  });
}

// The repr slot.
template <class T, PyResult<PyRef> (*Repr)(T&)>
PyObject* repr_entry(PyObject* self) {
  return guard_object([self] { return with_shared<T>(self, Repr); });
}

// A PyMethodDef function pointer for the fast-call convention.
template <class F>
PyCFunction as_method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quorindale::python
