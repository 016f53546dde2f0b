// The iterator classes TreeIterator and MatchIterator, which hand the items
// of a stream to Python one per __next__, and the conversion of a stream's
// error items into Python exceptions.
//
// Thread rules: need the interpreter lock. An iterator object may be advanced
// only on the thread that created it; it may be dropped on any thread.
#pragma once

#include "python/objects.hpp"

namespace quorindale::python {

// New iterator objects over `stream`, bound to the calling thread.
PyResult<PyRef> new_tree_iterator(TreeStream stream);
PyResult<PyRef> new_match_iterator(MatchStream stream);

// The Python exception of a stream's error item.
PyError treebank_error(const TreebankError& error);

}  // namespace quorindale::python
