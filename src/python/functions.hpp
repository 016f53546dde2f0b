// The module's two functions, as method definitions that the module body
// binds to the module object.
//
// Thread rules: called by the interpreter with its lock held. compile_query
// keeps the lock for the whole call; py_search_trees gives it up while a long
// search runs (python/tree_search.hpp).
#pragma once

#include "python/entry.hpp"

namespace quorindale::python {

// compile_query(query): a Pattern object for query text.
extern PyMethodDef compile_query_def;
// py_search_trees(trees, pattern): a MatchIterator over every match of the
// pattern in the given Tree objects, found before the call returns.
extern PyMethodDef py_search_trees_def;

}  // namespace quorindale::python
