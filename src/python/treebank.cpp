// The class Treebank: a description of a source (text or file paths) that
// does no I/O itself, and the three methods that start a stream over a copy
// of it.
#include "python/entry.hpp"
#include "python/iterators.hpp"
#include "python/text_copy.hpp"

namespace quorindale::python {
namespace {

// The class docstring, installed through the Py_tp_doc slot of treebank_slots below.
constexpr const char* kTreebankDoc =
    "A collection of dependency trees from files or strings.\n"
    "\n"
    "Provides methods for iterating over trees and searching for patterns.\n"
    "Supports multiple iterations by cloning internally.";

// Each method docstring opens with a CPython text signature: the line before "--" and the blank
// line become __text_signature__, which inspect reads, and $cls or $self marks the bound first
// parameter that inspect leaves out of the shown signature.
constexpr const char* kFromStringDoc =
    "from_string($cls, text)\n--\n\n"
    "Create a Treebank from a CoNLL-U string.\n"
    "\n"
    "Args:\n"
    "    text: CoNLL-U formatted text\n"
    "\n"
    "Returns:\n"
    "    Treebank instance";

constexpr const char* kFromFileDoc =
    "from_file($cls, file_path)\n--\n\n"
    "Create a Treebank from a CoNLL-U file.\n"
    "\n"
    "Automatically detects and handles gzip-compressed files (.conllu.gz).\n"
    "\n"
    "Returns:\n"
    "    Treebank instance";

constexpr const char* kFromFilesDoc =
    "from_files($cls, file_paths)\n--\n\n"
    "Create a Treebank from multiple file paths.\n"
    "\n"
    "Returns:\n"
    "    Treebank instance";

// The `ordered` default stated here is the one ordered_argument gives when the argument is left
// out.
constexpr const char* kTreesDoc =
    "trees($self, ordered=True)\n--\n\n"
    "Iterate over all trees in the treebank.\n"
    "\n"
    "Can be called multiple times. Uses automatic parallel processing\n"
    "for multi-file treebanks.\n"
    "\n"
    "Args:\n"
    "    ordered: If True (default), trees are returned in deterministic order.\n"
    "             If False, trees may arrive in any order for better performance.\n"
    "\n"
    "Returns:\n"
    "    Iterator over Tree objects";

constexpr const char* kSearchDoc =
    "search($self, pattern, ordered=True)\n--\n\n"
    "Search for pattern matches across all trees.\n"
    "\n"
    "Can be called multiple times. Uses automatic parallel processing\n"
    "for multi-file treebanks.\n"
    "\n"
    "Args:\n"
    "    pattern: Compiled pattern from compile_query() or a query string\n"
    "    ordered: If True (default), matches are returned in deterministic order.\n"
    "             If False, matches may arrive in any order for better performance.\n"
    "\n"
    "Returns:\n"
    "    Iterator over (tree, match) tuples";

constexpr const char* kFilterDoc =
    "filter($self, pattern, ordered=True)\n--\n\n"
    "Filter trees that match a pattern.\n"
    "\n"
    "Returns only trees that have at least one match for the pattern.\n"
    "More efficient than search() when you only need to know which trees\n"
    "match, not the specific bindings.\n"
    "\n"
    "Args:\n"
    "    pattern: Compiled pattern from compile_query() or a query string\n"
    "    ordered: If True (default), trees are returned in deterministic order.\n"
    "             If False, trees may arrive in any order for better performance.\n"
    "\n"
    "Returns:\n"
    "    Iterator over Tree objects";

// Every constructor ends here: the Treebank is moved into a new object of the runtime's Treebank
// type, and a failure of new_object is returned as the constructor's error.
PyResult<PyRef> new_treebank_object(Treebank treebank) {
  return new_object(treebank_type(), PyTreebank{std::move(treebank)});
}

constexpr Signature kFromString = {"Treebank.from_string()", {"text"}, 1, 1};
constexpr Signature kFromFile = {"Treebank.from_file()", {"file_path"}, 1, 1};
constexpr Signature kFromFiles = {"Treebank.from_files()", {"file_paths"}, 1, 1};
constexpr Signature kTrees = {"Treebank.trees()", {"ordered"}, 1, 0};
constexpr Signature kSearch = {"Treebank.search()", {"pattern", "ordered"}, 2, 1};
constexpr Signature kFilter = {"Treebank.filter()", {"pattern", "ordered"}, 2, 1};

// The str is copied into a SharedText by to_shared_text, so an ASCII str is copied as it is and
// any other str is encoded slice by slice; the source keeps that copy and an empty path list.
PyResult<PyRef> from_string(const BoundArgs& args) {
  PyResult<SharedText> text = convert_argument("text", args[0], to_shared_text);
  if (!text.ok()) return unexpected(std::move(text).error());
  return new_treebank_object(
      Treebank{TreeSource{TreeSource::Kind::String, std::move(text).value(), {}}});
}

// The path is converted with to_text, so a bad argument fails before any Treebank is made;
// Treebank::from_path builds the source from that one path.
PyResult<PyRef> from_file(const BoundArgs& args) {
  PyResult<std::string_view> path = convert_argument("file_path", args[0], to_text);
  if (!path.ok()) return unexpected(std::move(path).error());
  return new_treebank_object(Treebank::from_path(path.value()));
}

// Unlike from_file, the source is filled in field by field, kind Files with the converted list of
// paths. An empty list is not rejected here, so it makes a Treebank with no files.
PyResult<PyRef> from_files(const BoundArgs& args) {
  PyResult<std::vector<std::string>> paths = convert_argument("file_paths", args[0], to_text_list);
  if (!paths.ok()) return unexpected(std::move(paths).error());
  Treebank treebank;
  treebank.source.kind = TreeSource::Kind::Files;
  treebank.source.paths = std::move(paths).value();
  return new_treebank_object(std::move(treebank));
}

// `ordered`, True when omitted.
PyResult<bool> ordered_argument(PyObject* object) {
  // An explicit ordered=None is not treated as omitted: only a null slot is, and any object given
  // goes to to_flag like every other value.
  if (object == nullptr) return true;
  return convert_argument("ordered", object, to_flag);
}

// A stream that could not start its producer thread is an internal failure.
template <class Stream>
PyResult<Stream> started(Result<Stream, std::string> stream) {
  // The stream's message becomes the text of a PyError::panic; a started stream is moved out
  // unchanged.
  if (!stream.ok()) return unexpected(PyError::panic(std::move(stream).error()));
  return std::move(stream).value();
}

// Each call clones the stored source and starts a new stream on the clone, which lets trees be
// called again and again on one Treebank; the stream then belongs to a new iterator object.
PyResult<PyRef> trees(PyTreebank& treebank, const BoundArgs& args) {
  PyResult<bool> ordered = ordered_argument(args[0]);
  if (!ordered.ok()) return unexpected(std::move(ordered).error());
  PyResult<TreeStream> stream = started(treebank.inner.clone().tree_iter(ordered.value()));
  if (!stream.ok()) return unexpected(std::move(stream).error());
  return new_tree_iterator(std::move(stream).value());
}

// The common first steps of filter and search: the query argument, then
// `ordered`, then the compilation, so a bad `ordered` wins over a bad query.
PyResult<std::pair<Pattern, bool>> pattern_and_order(const BoundArgs& args) {
  PyResult<QueryArg> query = convert_argument("pattern", args[0], to_query_arg);
  if (!query.ok()) return unexpected(std::move(query).error());
  PyResult<bool> ordered = ordered_argument(args[1]);
  if (!ordered.ok()) return unexpected(std::move(ordered).error());
  PyResult<std::shared_ptr<const Pattern>> pattern = into_pattern(std::move(query).value());
  if (!pattern.ok()) return unexpected(std::move(pattern).error());
  // Each stream has a copy of its own, which its workers share.
  return std::pair<Pattern, bool>(*pattern.value(), ordered.value());
}

PyResult<PyRef> filter(PyTreebank& treebank, const BoundArgs& args) {
  PyResult<std::pair<Pattern, bool>> request = pattern_and_order(args);
  if (!request.ok()) return unexpected(std::move(request).error());
  // The bindings refer into `request`; the pattern is moved into the stream below, and the
  // moved-from copy left in `request` is not read again.
  auto& [pattern, ordered] = request.value();
  PyResult<TreeStream> stream = started(treebank.inner.clone().filter(std::move(pattern), ordered));
  if (!stream.ok()) return unexpected(std::move(stream).error());
  return new_tree_iterator(std::move(stream).value());
}

// Same preparation as filter; only the stream differs: match_iter gives a MatchStream, wrapped by
// new_match_iterator, where filter wraps a TreeStream.
PyResult<PyRef> search(PyTreebank& treebank, const BoundArgs& args) {
  PyResult<std::pair<Pattern, bool>> request = pattern_and_order(args);
  if (!request.ok()) return unexpected(std::move(request).error());
  auto& [pattern, ordered] = request.value();
  PyResult<MatchStream> stream =
      started(treebank.inner.clone().match_iter(std::move(pattern), ordered));
  if (!stream.ok()) return unexpected(std::move(stream).error());
  return new_match_iterator(std::move(stream).value());
}

PyResult<PyRef> treebank_repr(PyTreebank&) {
  // The repr is the same fixed text for every Treebank, naming neither the kind of source nor its
  // paths; a failed string allocation becomes PyError::api_failure.
  PyObject* text = PyUnicode_FromString("<Treebank>");
  if (text == nullptr) return unexpected(PyError::api_failure());
  return PyRef::steal(text);
}

// METH_FASTCALL with METH_KEYWORDS is CPython's vectorcall convention: positional arguments arrive
// as a C array and keyword names as a tuple.
constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// METH_CLASS makes the three constructors classmethods, called on the class rather than on an
// instance; the table must end with the all-null entry, where CPython stops reading.
PyMethodDef treebank_methods[] = {
    {"from_string", as_method(function_entry<kFromString, from_string>), kFastCall | METH_CLASS,
     kFromStringDoc},
    {"from_file", as_method(function_entry<kFromFile, from_file>), kFastCall | METH_CLASS,
     kFromFileDoc},
    {"from_files", as_method(function_entry<kFromFiles, from_files>), kFastCall | METH_CLASS,
     kFromFilesDoc},
    {"trees", as_method(method_entry<PyTreebank, kTrees, trees>), kFastCall, kTreesDoc},
    {"search", as_method(method_entry<PyTreebank, kSearch, search>), kFastCall, kSearchDoc},
    {"filter", as_method(method_entry<PyTreebank, kFilter, filter>), kFastCall, kFilterDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The slot list also ends with a zero entry, as CPython requires; the three classmethods make
// Treebank objects through new_treebank_object.
PyType_Slot treebank_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyTreebank>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry<PyTreebank, treebank_repr>)},
    {Py_tp_doc, const_cast<char*>(kTreebankDoc)},
    {Py_tp_methods, treebank_methods},
    {0, nullptr},
};

// Made on first use in each runtime, under the interpreter lock.
RuntimeSlot<PyTypeObject> treebank_type_object;

}  // namespace

// The basic size is that of Object<PyTreebank>, the object new_object fills; in the name
// "builtins.Treebank", CPython takes the part before the last dot as the class's __module__.
PyTypeObject* treebank_type() {
  return type_of_runtime(treebank_type_object, "builtins.Treebank", sizeof(Object<PyTreebank>),
                         treebank_slots);
}

}  // namespace quorindale::python
