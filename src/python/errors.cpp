#include "python/errors.hpp"

#include <pthread.h>

#include <cstdio>

#include "process/thread_storage.hpp"
#include "python/runtime.hpp"

namespace quorindale::python {
namespace {

constexpr const char* kPanicDoc =
    "Raised when quorindale meets a broken internal invariant.\n"
    "\n"
    "It derives from BaseException, not from Exception, so an `except Exception`\n"
    "clause does not catch it: like SystemExit it normally propagates to the top\n"
    "and ends the program.";

// The message of an internal failure that carries no text of its own.
constexpr const char* kSilentPanicMessage = "internal failure without a message";

// Created on first need in each runtime, under the interpreter lock, and kept
// until that runtime ends: the module is bound to the main interpreter.
RuntimeSlot<PyObject> panic_type;

PyRef message_object(const std::string& message) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

std::string type_name(PyObject* type, bool qualified) {
  PyRef name = PyRef::steal(qualified ? PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))
                                      : PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return display_text(name.get());
}

std::string object_str(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return display_text(text.get());
}

// ", caused by <class>: <str>" for `cause` and each __cause__ after it.
void append_causes(std::string& out, PyRef cause) {
  while (cause) {
    out += ", caused by ";
    out += type_name(reinterpret_cast<PyObject*>(Py_TYPE(cause.get())), false);
    out += ": ";
    out += object_str(cause.get());
    cause = PyRef::steal(PyException_GetCause(cause.get()));
  }
}

// Marks the threads that have claimed their storage: a thread's value under
// this key is non-null once it has. Not a thread_local: one in the static
// storage would fail the import where that storage is used up, and a first
// access to any other allocates, which is what the claim comes first for.
// Reading a key's value never allocates. Created when the module is loaded
// and never deleted.
struct ClaimMark {
  pthread_key_t key;
  bool created;  // false when the system had no key to give
};
const ClaimMark claim_mark = [] {
  ClaimMark made{};
  made.created = pthread_key_create(&made.key, nullptr) == 0;
  return made;
}();

}  // namespace

bool claim_thread_storage_once() noexcept {
  if (claim_mark.created && pthread_getspecific(claim_mark.key) != nullptr) [[likely]]
    return true;
  if (!claim_thread_storage()) return false;
  // Without the mark (no key, or no memory to note it) the thread's next
  // entry claims again, as a claim may be repeated.
  if (claim_mark.created) pthread_setspecific(claim_mark.key, &claim_mark);
  return true;
}

PyError PyError::fetch() {
  PyObject* pending = PyErr_GetRaisedException();
  if (pending == nullptr) {
    return own(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  PyError error;
  error.kind = Kind::Raised;
  error.exception = PyRef::steal(pending);
  return error;
}

PyError PyError::panic(std::string message, std::source_location where) {
  if (message.empty()) message = kSilentPanicMessage;
  std::fprintf(stderr, "quorindale: internal failure on thread %lu at %s:%u\n%s\n",
               PyThread_get_thread_ident(), where.file_name(), where.line(), message.c_str());
  PyError error;
  error.kind = Kind::Panic;
  error.message = std::move(message);
  return error;
}

PyError PyError::api_failure(std::source_location where) {
  if (PyErr_Occurred()) PyErr_PrintEx(0);
  return panic("Python API call failed", where);
}

PyObject* panic_exception_type() {
  return panic_type.get_or_make([] {
    return PyErr_NewExceptionWithDoc("quorindale.PanicException", kPanicDoc, PyExc_BaseException,
                                     nullptr);
  });
}

void raise(PyError error) {
  if (error.kind == PyError::Kind::Raised) {
    PyErr_SetRaisedException(error.exception.release());
    return;
  }
  PyObject* type = error.type;
  if (error.kind == PyError::Kind::Panic) {
    type = panic_exception_type();
    if (type == nullptr) return;
  }
  PyRef message = message_object(error.message);
  if (!message) return;
  PyRef exception = PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
  if (!exception) return;
  if (error.cause) PyException_SetCause(exception.get(), error.cause.release());
  PyErr_SetRaisedException(exception.release());
}

bool is_exact_type_error(const PyError& error) {
  switch (error.kind) {
    case PyError::Kind::Own:
      return error.type == PyExc_TypeError;
    case PyError::Kind::Raised:
      return Py_IS_TYPE(error.exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError));
    case PyError::Kind::Panic:
      return false;
  }
  return false;
}

std::string error_text(const PyError& error) {
  if (error.kind == PyError::Kind::Raised) return object_str(error.exception.get());
  return error.message;
}

std::string error_chain(const PyError& error) {
  std::string out;
  switch (error.kind) {
    case PyError::Kind::Own:
      out = type_name(error.type, true);
      break;
    case PyError::Kind::Raised:
      out = type_name(reinterpret_cast<PyObject*>(Py_TYPE(error.exception.get())), true);
      break;
    case PyError::Kind::Panic:
      out = "PanicException";
      break;
  }
  out += ": ";
  out += error_text(error);
  if (error.kind == PyError::Kind::Raised) {
    append_causes(out, PyRef::steal(PyException_GetCause(error.exception.get())));
  } else if (error.cause) {
    append_causes(out, PyRef::borrow(error.cause.get()));
  }
  return out;
}

PyError with_argument_prefix(PyError error, std::string_view param) {
  if (!is_exact_type_error(error)) return error;
  std::string message = "argument '";
  message += param;
  message += "': ";
  message += error_text(error);
  PyError prefixed = PyError::own(PyExc_TypeError, std::move(message));
  prefixed.cause = error.kind == PyError::Kind::Raised
                       ? PyRef::steal(PyException_GetCause(error.exception.get()))
                       : std::move(error.cause);
  return prefixed;
}

std::string display_text(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
    return std::string(utf8, static_cast<size_t>(size));
  }
  PyErr_Clear();
  PyRef escaped = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!escaped) {
    PyErr_Clear();
    return "?";
  }
  return std::string(PyBytes_AsString(escaped.get()),
                     static_cast<size_t>(PyBytes_Size(escaped.get())));
}

std::string type_qualname(PyObject* object) {
  return type_name(reinterpret_cast<PyObject*>(Py_TYPE(object)), true);
}

}  // namespace quorindale::python
