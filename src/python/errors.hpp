// Errors of the Python binding as values, the internal-failure exception and
// the guard that every entry point from Python runs its body under.
//
// An error is kept as a plain value (exception class plus message text) until
// it is raised, so an error that is converted but never raised costs no
// Python object. Raising passes the message as the single argument, so the
// exception's `args` holds the message alone.
//
// Thread rules: every function here needs the interpreter lock, except that a
// PyError of kind Own or Panic may be built and moved without it.
#pragma once

#include "python/ref.hpp"

#include <cxxabi.h>

#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "text/result.hpp"

namespace quorindale::python {

struct PyError {
  enum class Kind : uint8_t {
    Own,     // built by the binding: `type` and `message`, `cause` as __cause__
    Raised,  // raised by the interpreter: `exception`, raised again unchanged
    Panic,   // an internal failure: the PanicException class with `message`
  };

  Kind kind = Kind::Own;
  // Own: a built-in exception class such as PyExc_TypeError (borrowed: the
  // interpreter keeps it for its lifetime).
  PyObject* type = nullptr;
  std::string message;
  PyRef exception;
  PyRef cause;

  static PyError own(PyObject* type, std::string message) {
    PyError error;
    error.type = type;
    error.message = std::move(message);
    return error;
  }
  // Takes the interpreter's pending exception, or a SystemError when none is
  // pending (a call that failed without saying why).
  static PyError fetch();
  // An internal failure. Writes its diagnostic (thread, source location and
  // message) to standard error now, where the failure is met.
  static PyError panic(std::string message,
                       std::source_location where = std::source_location::current());
  // The interpreter failed to build a result object: prints its pending error
  // to standard error and turns it into the internal failure "Python API call
  // failed".
  static PyError api_failure(std::source_location where = std::source_location::current());
};

template <class T>
using PyResult = Result<T, PyError>;

// Sets `error` as the interpreter's pending exception.
void raise(PyError error);

// True when the error's class is exactly TypeError (not a subclass).
bool is_exact_type_error(const PyError& error);

// str() of the error as it would be raised.
std::string error_text(const PyError& error);

// The error's class name, ": " and its str(), then ", caused by ", the class
// name and str() of each __cause__ in turn.
std::string error_chain(const PyError& error);

// Puts "argument '<param>': " before the message of an exact TypeError and
// keeps its __cause__; errors of any other class pass unchanged.
PyError with_argument_prefix(PyError error, std::string_view param);

// The internal-failure exception class, created on first use in each Python
// runtime and kept until that runtime ends (python/runtime.hpp). Null only
// when creating it failed (exception set).
PyObject* panic_exception_type();

// UTF-8 text of a str for use inside a message; never fails (unencodable
// characters are written as backslash escapes).
std::string display_text(PyObject* text);

// The qualified name of an object's type, for messages.
std::string type_qualname(PyObject* object);

// Claims the calling thread's thread-local storage (see
// process/thread_storage.hpp) the first time the thread enters the module, so
// that neither a later first access nor its first exception can end the
// process for lack of memory. False when the thread is short of memory for
// it; it tries again at its next entry. After the first time it costs the
// read of the thread's value under a pthread key.
bool claim_thread_storage_once() noexcept;

// Runs `body` (returning PyResult<T>) for a slot of Python that returns a
// plain value: returns the value, or `failed` (the slot's error value, -1 for
// lengths) with the error raised. Out-of-memory in our own allocations
// becomes MemoryError and any other escaped C++ failure the internal-failure
// exception, so no exception unwinds into the interpreter. A thread that
// cannot claim its thread-local storage gets MemoryError, and `body` does not
// run.
//
// The one unwinding let through is the end of the thread: while the
// interpreter finalizes, a daemon thread that tries to take the lock back is
// ended with pthread_exit, which unwinds the whole stack. It must reach the
// thread's start through every frame, so the guards are not noexcept and
// pass it on before anything could swallow it; the thread holds no lock
// then, so nothing may be raised.
template <class T, class Body>
T guard_value(T failed, Body&& body) {
  if (!claim_thread_storage_once()) {
    PyErr_NoMemory();
    return failed;
  }
  try {
    PyResult<T> result = body();
    if (result.ok()) return std::move(result).value();
    raise(std::move(result).error());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise(PyError::panic(failure.what()));
  } catch (...) {
    raise(PyError::panic(""));
  }
  return failed;
}

// Like guard_value for an entry point whose `body` returns PyResult<PyRef>:
// returns the new reference, or null with the error raised.
template <class Body>
PyObject* guard_object(Body&& body) {
  return guard_value<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
    PyResult<PyRef> result = body();
    if (!result.ok()) return unexpected(std::move(result).error());
    return std::move(result).value().release();
  });
}

}  // namespace quorindale::python
