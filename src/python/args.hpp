// Binding the arguments of a call to the parameters of a module callable, and
// converting each argument, with the exact TypeError texts of bad calls.
//
// Every parameter of the module is positional-or-keyword; only `ordered` has
// a default. Conversions fail with a TypeError whose message is then
// prefixed with "argument '<param>': " (with_argument_prefix); errors of
// other classes (OverflowError, UnicodeEncodeError) pass unchanged.
//
// Thread rules: everything here needs the interpreter lock.
#pragma once

#include "python/objects.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorindale::python {

inline constexpr size_t kMaxParams = 2;

// The parameters of one callable.
struct Signature {
  // The callable's name in messages: "Treebank.trees()", "compile_query()".
  const char* full_name;
  std::array<const char*, kMaxParams> params;
  size_t n_params;
  // The first n_required parameters are required, the others optional.
  size_t n_required;
};

// The argument bound to each parameter, in parameter order: a borrowed
// reference valid for the call, or null for an omitted optional parameter.
using BoundArgs = std::array<PyObject*, kMaxParams>;

// Binds a fast call's arguments (`args` holds `nargs` positional values, then
// one value per name in `kwnames`) to the parameters of `signature`.
PyResult<BoundArgs> bind_arguments(const Signature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames);

// TypeError "'<type qualname>' object cannot be cast as '<target>'".
PyError cast_error(PyObject* object, std::string_view target);

// Text: a str (or str subclass) as UTF-8. The view stays valid while
// `object` lives: a str that is not ASCII keeps its UTF-8 beside its own
// data for the rest of its life, so this is for short texts (names, paths,
// queries); a treebank's text goes through to_shared_text
// (python/text_copy.hpp).
PyResult<std::string_view> to_text(PyObject* object);
// Flag: True or False, or a NumPy boolean scalar; ints are refused.
PyResult<bool> to_flag(PyObject* object);
// Unsigned index: an int or an object with __index__, as 0 .. 2^64 - 1.
PyResult<uint64_t> to_index(PyObject* object);
// Sequence of text: list, tuple or other sequence of str, but not a str.
PyResult<std::vector<std::string>> to_text_list(PyObject* object);
// Sequence of Tree objects, each giving one more share of its tree.
PyResult<std::vector<SharedTree>> to_tree_list(PyObject* object);

// The value of every `pattern` parameter: query text still to compile, or a
// share of a Pattern object's compiled pattern.
struct QueryArg {
  enum class Kind : uint8_t {
    String,   // `text`
    Pattern,  // `pattern`
  };
  Kind kind = Kind::String;
  std::string text;
  std::shared_ptr<const Pattern> pattern;
};

PyResult<QueryArg> to_query_arg(PyObject* object);

// The compiled pattern of a stream or search: text is compiled now
// (ValueError "Query parse error: ..." when it does not compile).
PyResult<std::shared_ptr<const Pattern>> into_pattern(QueryArg&& query);

// Converts the argument of `param` with `convert` and puts the argument
// prefix before an exact TypeError.
template <class Convert>
auto convert_argument(const char* param, PyObject* object, Convert&& convert)
    -> decltype(convert(object)) {
  auto converted = convert(object);
  if (!converted.ok()) return unexpected(with_argument_prefix(std::move(converted).error(), param));
  return converted;
}

}  // namespace quorindale::python
