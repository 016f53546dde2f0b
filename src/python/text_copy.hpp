// The text of Treebank.from_string: a str's UTF-8 copied once, into the
// treebank's SharedText.
//
// PyUnicode_AsUTF8AndSize would make a str that is not ASCII build its UTF-8
// whole and keep it for the rest of the str's life, on top of our copy; so
// such a str is encoded here in slices, each appended to the copy and then
// dropped. An ASCII str's data is its UTF-8 already, and is copied as it is.
//
// Thread rules: needs the interpreter lock.
#pragma once

#include "python/errors.hpp"

#include "treebank/shared_text.hpp"

namespace quorindale::python {

// A copy of the UTF-8 of `object`, a str or str subclass (the TypeError
// "'<type>' object cannot be cast as 'str'" otherwise), whose methods are
// never called. A str with a surrogate, which UTF-8 cannot encode, fails
// with the interpreter's own UnicodeEncodeError for the whole str. Throws
// std::bad_alloc when memory is short.
//
// Memory: above the str, the copy and one slice's str and bytes (half a MiB
// at most). The copy grows in place (SharedTextWriter); only a block below
// the C library's threshold for mapping blocks of their own (32 MiB at most)
// may be copied as it grows.
PyResult<SharedText> to_shared_text(PyObject* object);

}  // namespace quorindale::python
