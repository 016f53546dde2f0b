// The module functions compile_query and py_search_trees, and the query
// compilation step that every query given as text goes through.
#include "python/functions.hpp"

#include "python/iterators.hpp"
#include "python/tree_search.hpp"
#include "query/compiler.hpp"

namespace quorindale::python {

namespace {

// The ValueError of a query that did not compile.
PyError query_parse_error(const QueryError& error) {
  return PyError::own(PyExc_ValueError, "Query parse error: " + to_string(error));
}

}  // namespace

PyResult<PyPattern> py_compile_query(std::string_view query) {
  Result<Pattern, QueryError> compiled = query::compile_query(query);
  if (!compiled.ok()) return unexpected(query_parse_error(compiled.error()));
  return PyPattern{std::make_shared<const Pattern>(std::move(compiled).value())};
}

PyResult<std::shared_ptr<const Pattern>> compiled_for_child(const Pattern& inherited) {
  Result<Pattern, QueryError> compiled = query::recompile_regexes(inherited);
  if (!compiled.ok()) return unexpected(query_parse_error(compiled.error()));
  return std::make_shared<const Pattern>(std::move(compiled).value());
}

namespace {

constexpr Signature kCompileQuery = {"compile_query()", {"query"}, 1, 1};
constexpr Signature kPySearchTrees = {"py_search_trees()", {"trees", "pattern"}, 2, 2};

PyResult<PyRef> compile_query(const BoundArgs& args) {
  PyResult<std::string_view> query = convert_argument("query", args[0], to_text);
  if (!query.ok()) return unexpected(std::move(query).error());
  PyResult<PyPattern> pattern = py_compile_query(query.value());
  if (!pattern.ok()) return unexpected(std::move(pattern).error());
  return new_object(pattern_type(), std::move(pattern).value());
}

// Searches the given trees eagerly, before the call returns, without holding
// the interpreter lock for long (python/tree_search.hpp). Every result refers
// to the given tree, which is searched where it is: it never changes. A tree
// whose matches pass the bound of one tree fails the whole call with
// MemoryError, as the match stream's item for that tree does.
PyResult<PyRef> py_search_trees(const BoundArgs& args) {
  PyResult<std::vector<SharedTree>> trees = convert_argument("trees", args[0], to_tree_list);
  if (!trees.ok()) return unexpected(std::move(trees).error());
  PyResult<QueryArg> query = convert_argument("pattern", args[1], to_query_arg);
  if (!query.ok()) return unexpected(std::move(query).error());
  PyResult<std::shared_ptr<const Pattern>> pattern = into_pattern(std::move(query).value());
  if (!pattern.ok()) return unexpected(std::move(pattern).error());
  PyResult<std::vector<Match>> results =
      search_given_trees(std::move(trees).value(), std::move(pattern).value());
  if (!results.ok()) return unexpected(std::move(results).error());
  return new_match_iterator(MatchStream::from_matches(std::move(results).value()));
}

}  // namespace

PyMethodDef compile_query_def = {
    "compile_query", as_method(function_entry<kCompileQuery, compile_query>),
    METH_FASTCALL | METH_KEYWORDS,
    "compile_query(query)\n--\n\n"
    "A compiled query pattern for tree matching.\n"
    "\n"
    "Patterns are\n"
    "reusable and should be compiled once then used across multiple searches\n"
    "for best performance."};

PyMethodDef py_search_trees_def = {
    "py_search_trees", as_method(function_entry<kPySearchTrees, py_search_trees>),
    METH_FASTCALL | METH_KEYWORDS,
    "py_search_trees(trees, pattern)\n--\n\n"
    "Search a list of trees for pattern matches.\n"
    "\n"
    "Returns an iterator over (tree, match) tuples for all matches found across\n"
    "all trees. Each match is a dictionary mapping variable names from the query\n"
    "to word IDs in the tree.\n"
    "\n"
    "Args:\n"
    "    trees: List of trees to search\n"
    "    pattern: Compiled pattern from compile_query() or a query string\n"
    "\n"
    "Returns:\n"
    "    Iterator over (tree, match) tuples"};

}  // namespace quorindale::python
