/*
 * Turns the arguments of a vectorcall into C++ values, reporting each bad call as a PyError in a
 * PyResult instead of raising it. bind_arguments runs first: it fills a fixed array of borrowed
 * references, positional values first and then keywords, and reports unknown, duplicate or missing
 * parameters. Each bound argument then goes through one of the converters, usually by way of
 * convert_argument. A pattern argument becomes a QueryArg, which into_pattern later turns into a
 * compiled pattern, compiling it only when it is still text.
 */
#include "python/args.hpp"

#include <algorithm>
#include <optional>

namespace quorindale::python {
namespace {

// to_list checks for str before the sequence test because a str passes PySequence_Check, and each
// of its characters would be taken as a one-character item.
constexpr const char* kStrIsNotASequence =
    "a str is not accepted where a sequence is expected; pass a list or a tuple";

// A sequence's length only reserves room; an absurd __len__ must not make us
// allocate for it.
constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 16;

PyError type_error(std::string message) {
  return PyError::own(PyExc_TypeError, std::move(message));
}

std::string quoted(std::string_view name) {
  std::string out = "'";
  out += name;
  out += "'";
  return out;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // With exactly two names no comma is used. With three, i = 1 adds ", " and i = 2 adds ", and
      // ", giving 'a', 'b', and 'c'.
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += quoted(names[i]);
  }
  return out;
}

// For example, with n_required 1, n_params 2 and 3 given, the message reads "<name> takes from 1
// to 2 positional arguments but 3 were given".
PyError too_many_positional(const Signature& signature, size_t given) {
  std::string message = signature.full_name;
  if (signature.n_required == signature.n_params) {
    message += " takes " + std::to_string(signature.n_params);
  } else {
    message += " takes from " + std::to_string(signature.n_required) + " to " +
               std::to_string(signature.n_params);
  }
  message += " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was given" : " were given");
  return type_error(std::move(message));
}

// The items of a sequence argument, each converted by `convert_item`.
template <class T, class Convert>
PyResult<std::vector<T>> to_list(PyObject* object, Convert&& convert_item) {
  if (PyUnicode_Check(object)) return unexpected(type_error(kStrIsNotASequence));
  if (!PySequence_Check(object)) return unexpected(cast_error(object, "Sequence"));
  std::vector<T> items;
  const Py_ssize_t hint = PySequence_Size(object);
  // A failing __len__ is not an error here: its exception is cleared, and iteration alone decides
  // the items.
  if (hint < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<size_t>(std::min(hint, kMaxReserve)));
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return unexpected(PyError::fetch());
  // PyIter_Next returns null both at the end and on error, so the PyErr_Occurred check after the
  // loop tells the two apart. The first item that fails to convert drops the items converted so
  // far.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyResult<T> converted = convert_item(item.get());
    if (!converted.ok()) return unexpected(std::move(converted).error());
    items.push_back(std::move(converted).value());
  }
  if (PyErr_Occurred()) return unexpected(PyError::fetch());
  return items;
}

// Recognises NumPy's boolean scalar by its type name and __module__ without importing NumPy. Any
// lookup failure is cleared and counts as not NumPy.
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyRef name = PyRef::steal(PyType_GetName(type));
  PyRef module =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!name || !module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  const bool bool_name = PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
  return bool_name && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// The failure of one variant of QueryArg, as its chain reads.
std::string variant_failure(const char* variant, const PyError& cause) {
  std::string out = "TypeError: failed to extract field QueryArg::";
  out += variant;
  out += ".0, caused by ";
  out += error_chain(cause);
  return out;
}

// The TypeError of an argument that is neither variant of QueryArg. Built
// only once both have failed: a valid argument pays for none of its text.
PyError query_arg_error(const PyError& string_error, const PyError& pattern_error) {
  return type_error(
      "failed to extract enum QueryArg ('String | Pattern')\n- variant String (String): " +
      variant_failure("String", string_error) +
      "\n- variant Pattern (Pattern): " + variant_failure("Pattern", pattern_error));
}

}  // namespace

PyResult<BoundArgs> bind_arguments(const Signature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  // Value-initialised to nulls: null marks an unbound parameter, which both the duplicate check
  // and the missing check rely on.
  BoundArgs bound{};
  const size_t given = static_cast<size_t>(nargs);
  // Too many positional values are refused before any keyword is looked at.
  if (given > signature.n_params) return unexpected(too_many_positional(signature, given));
  for (size_t i = 0; i < given; ++i)
    bound[i] = args[i];

  // A null kwnames means the call passed no keywords.
  const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    // param stays n_params when no parameter name matches, which marks the keyword as unexpected.
    size_t param = signature.n_params;
    for (size_t i = 0; i < signature.n_params; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, signature.params[i]) == 0) param = i;
    }
    if (param == signature.n_params) {
      return unexpected(type_error(std::string(signature.full_name) +
                                   " got an unexpected keyword argument " +
                                   quoted(display_text(keyword))));
    }
    if (bound[param] != nullptr) {
      return unexpected(type_error(std::string(signature.full_name) +
                                   " got multiple values for argument " +
                                   quoted(signature.params[param])));
    }
    // Keyword values follow the nargs positional values in args, in kwnames order: with nargs 1,
    // the keyword at k 0 is args[1].
    bound[param] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // Only the first n_required parameters are checked; an optional one left null reaches the caller
  // as omitted.
  for (size_t i = 0; i < signature.n_required; ++i) {
    if (bound[i] == nullptr) missing.push_back(signature.params[i]);
  }
  if (!missing.empty()) {
    return unexpected(type_error(std::string(signature.full_name) + " missing " +
                                 std::to_string(missing.size()) + " required positional " +
                                 (missing.size() == 1 ? "argument" : "arguments") + ": " +
                                 name_list(missing)));
  }
  return bound;
}

PyError cast_error(PyObject* object, std::string_view target) {
  return type_error(quoted(type_qualname(object)) + " object cannot be cast as " + quoted(target));
}

PyResult<std::string_view> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return unexpected(cast_error(object, "str"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return unexpected(PyError::fetch());
  return std::string_view(utf8, static_cast<size_t>(size));
}

PyResult<bool> to_flag(PyObject* object) {
  // The bool singletons are compared by identity, so ints (0 and 1 included) fail the NumPy test
  // and get the cast error.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (!is_numpy_bool(object)) return unexpected(cast_error(object, "bool"));
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return unexpected(PyError::fetch());
  return truth == 1;
}

PyResult<uint64_t> to_index(PyObject* object) {
  PyRef index = PyRef::borrow(object);
  // An exact int or int subclass is used as it is; anything else goes through __index__, and the
  // new reference replaces the borrowed one.
  if (!PyLong_Check(object)) {
    index = PyRef::steal(PyNumber_Index(object));
    if (!index) return unexpected(PyError::fetch());
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The result is (unsigned long long)-1 on failure, such as OverflowError for a negative value or
  // one above 2^64 - 1. The error check separates that failure from a valid 2^64 - 1.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return unexpected(PyError::fetch());
  }
  return static_cast<uint64_t>(value);
}

PyResult<std::vector<std::string>> to_text_list(PyObject* object) {
  // Each view is copied into a std::string because the item is released by to_list's loop as soon
  // as it has been converted.
  return to_list<std::string>(object, [](PyObject* item) -> PyResult<std::string> {
    PyResult<std::string_view> text = to_text(item);
    if (!text.ok()) return unexpected(std::move(text).error());
    return std::string(text.value());
  });
}

PyResult<std::vector<SharedTree>> to_tree_list(PyObject* object) {
  PyTypeObject* type = tree_type();
  // A null type is reported through PyError::fetch.
  if (type == nullptr) return unexpected(PyError::fetch());
  return to_list<SharedTree>(object, [type](PyObject* item) -> PyResult<SharedTree> {
    // Py_IS_TYPE compares exactly, so instances of a Tree subclass are refused.
    if (!Py_IS_TYPE(item, type)) return unexpected(cast_error(item, "Tree"));
    return object_cast<PyTree>(item)->value.inner;
  });
}

// The variants exclude each other, so their order changes no result; the
// Pattern test goes first because it is free, while a failed str conversion
// already builds its message.
//
// A Pattern object that a forked child inherited gives its query text, to be
// compiled afresh: its compiled expressions are shared with whatever the
// parent's threads were matching at the fork, and a lock the library's lazy
// automata take may have been held then, by a thread the child lacks.
PyResult<QueryArg> to_query_arg(PyObject* object) {
  PyTypeObject* type = pattern_type();
  if (type == nullptr) return unexpected(PyError::fetch());
  std::optional<PyError> borrow_error;
  if (Py_IS_TYPE(object, type)) {
    Object<PyPattern>* pattern = object_cast<PyPattern>(object);
    // When the borrow fails, its error is kept as the Pattern variant's cause in place of the
    // generic cast error.
    PyResult<SharedBorrow> borrow = SharedBorrow::take(pattern->borrow);
    if (borrow.ok()) {
      if (inherited_from_parent(pattern->generation)) {
        PyResult<std::shared_ptr<const Pattern>> fresh = compiled_for_child(*pattern->value.inner);
        if (!fresh.ok()) return unexpected(std::move(fresh).error());
        return QueryArg{QueryArg::Kind::Pattern, {}, std::move(fresh).value()};
      }
      return QueryArg{QueryArg::Kind::Pattern, {}, pattern->value.inner};
    }
    borrow_error = std::move(borrow).error();
  }
  // Reached for any non-Pattern object, and for a Pattern that could not be borrowed.
  PyResult<std::string_view> text = to_text(object);
  if (text.ok()) return QueryArg{QueryArg::Kind::String, std::string(text.value()), {}};
  return unexpected(query_arg_error(
      text.error(), borrow_error ? std::move(*borrow_error) : cast_error(object, "Pattern")));
}

PyResult<std::shared_ptr<const Pattern>> into_pattern(QueryArg&& query) {
  // A Pattern argument hands its share over, leaving query.pattern empty. Text is compiled, and
  // only the compiled pattern inside the result is kept.
  if (query.kind == QueryArg::Kind::Pattern) return std::move(query.pattern);
  PyResult<PyPattern> compiled = py_compile_query(query.text);
  if (!compiled.ok()) return unexpected(std::move(compiled).error());
  return std::move(compiled.value().inner);
}

}  // namespace quorindale::python
