#include "python/text_copy.hpp"

#include <algorithm>
#include <optional>

#include "python/args.hpp"

namespace quorindale::python {
namespace {

// Code points per slice: a slice's str and its bytes (256 KiB each at most)
// stay in the cache from the slicing through the encoding to the append, and
// cost nothing beside a large text; larger slices were no faster.
constexpr Py_ssize_t kSliceLength = Py_ssize_t{1} << 16;

// str.isascii(text), taken from the str type and not from the object, whose
// class may override it and lie. CPython answers from a flag in the object.
PyResult<bool> is_ascii(PyObject* text) {
  PyRef isascii =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii"));
  if (!isascii) return unexpected(PyError::fetch());
  PyRef answer = PyRef::steal(PyObject_CallFunctionObjArgs(isascii.get(), text, nullptr));
  if (!answer) return unexpected(PyError::fetch());
  return answer.get() == Py_True;
}

// The UTF-8 of `text` encoded a slice at a time, or none when a slice holds
// a surrogate: that slice's UnicodeEncodeError, whose positions count from
// the slice, is then cleared.
PyResult<std::optional<SharedText>> encode_in_slices(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return unexpected(PyError::fetch());
  // Every code point takes one byte at least; the block grows for more.
  SharedTextWriter writer(static_cast<size_t>(length));
  for (Py_ssize_t start = 0; start < length; start += kSliceLength) {
    PyRef slice =
        PyRef::steal(PyUnicode_Substring(text, start, std::min(length, start + kSliceLength)));
    if (!slice) return unexpected(PyError::fetch());
    PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(slice.get()));
    if (!utf8) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return unexpected(PyError::fetch());
      PyErr_Clear();
      return std::optional<SharedText>();
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(utf8.get(), &bytes, &size) < 0) {
      return unexpected(PyError::fetch());
    }
    writer.append(std::string_view(bytes, static_cast<size_t>(size)));
  }
  return std::optional<SharedText>(writer.finish());
}

// The error of the whole str, as the interpreter raises it: it encodes up to
// the surrogate, and keeps nothing when it fails.
PyError whole_text_error(PyObject* text) {
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(text, &size) == nullptr) return PyError::fetch();
  return PyError::panic("a slice of a str failed to encode, the whole str did not");
}

}  // namespace

PyResult<SharedText> to_shared_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return unexpected(cast_error(object, "str"));
  PyResult<bool> ascii = is_ascii(object);
  if (!ascii.ok()) return unexpected(std::move(ascii).error());
  if (ascii.value()) {
    PyResult<std::string_view> text = to_text(object);
    if (!text.ok()) return unexpected(std::move(text).error());
    return SharedText::copy_of(text.value());
  }
  PyResult<std::optional<SharedText>> encoded = encode_in_slices(object);
  if (!encoded.ok()) return unexpected(std::move(encoded).error());
  if (!encoded.value()) return unexpected(whole_text_error(object));
  return std::move(*encoded.value());
}

}  // namespace quorindale::python
