// The classes Tree, Word and Pattern: read-only views over one sentence, one
// word and one compiled query. Every member builds new Python objects on each
// call and caches nothing.
#include "python/entry.hpp"

#include <string>

namespace quorindale::python {

PyResult<SharedBorrow> SharedBorrow::take(BorrowFlag& flag) {
  if (!flag.try_share()) {
    return unexpected(PyError::own(PyExc_RuntimeError, "Already mutably borrowed"));
  }
  return SharedBorrow(&flag);
}

PyResult<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& flag) {
  if (!flag.try_exclusive())
    return unexpected(PyError::own(PyExc_RuntimeError, "Already borrowed"));
  return ExclusiveBorrow(&flag);
}

// Immutable, as built-in types are: a class whose attributes could be set
// could be given a __new__ (or lose what makes object.__new__ refuse it),
// and an object made that way has no value behind it. The flag also refuses
// __class__ assignment to and from the class.
PyTypeObject* create_type(const char* name, int basicsize, PyType_Slot* slots) {
  PyType_Spec spec = {
      name, basicsize, 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* type_of_runtime(RuntimeSlot<PyTypeObject>& slot, const char* name, int basicsize,
                              PyType_Slot* slots) {
  return slot.get_or_make([&] { return create_type(name, basicsize, slots); });
}

namespace {

// A result object the interpreter failed to build is an internal failure.
PyResult<PyRef> built(PyObject* object) {
  if (object == nullptr) return unexpected(PyError::api_failure());
  return PyRef::steal(object);
}

PyRef none() {
  return PyRef::borrow(Py_None);
}

// Column bytes as str; each maximal invalid UTF-8 subsequence becomes U+FFFD.
PyObject* decode(std::string_view bytes) {
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

PyResult<PyRef> column_text(const Tree& tree, Sym sym) {
  return built(decode(tree.string_pool.resolve(sym)));
}

PyResult<PyRef> unsigned_int(uint64_t value) {
  return built(PyLong_FromUnsignedLongLong(value));
}

// ---- Word ----

PyResult<PyRef> word_id(PyWord& word) {
  return unsigned_int(word.inner.id);
}
PyResult<PyRef> word_token_id(PyWord& word) {
  return unsigned_int(word.inner.token_id);
}
PyResult<PyRef> word_form(PyWord& word) {
  return column_text(*word.tree, word.inner.form);
}
PyResult<PyRef> word_lemma(PyWord& word) {
  return column_text(*word.tree, word.inner.lemma);
}
PyResult<PyRef> word_upos(PyWord& word) {
  return column_text(*word.tree, word.inner.upos);
}
PyResult<PyRef> word_deprel(PyWord& word) {
  return column_text(*word.tree, word.inner.deprel);
}

PyResult<PyRef> word_xpos(PyWord& word) {
  if (word.tree->string_pool.resolve(word.inner.xpos) == "_") return none();
  return column_text(*word.tree, word.inner.xpos);
}

PyResult<PyRef> word_head(PyWord& word) {
  if (!word.inner.has_head()) return none();
  return unsigned_int(word.inner.head);
}

// FEATS or MISC pairs as a dict in column order. A dict keeps the place of a
// key's first insertion and takes the value of its last, which is exactly
// the order we promise for repeated keys.
PyResult<PyRef> pairs_dict(const Tree& tree, std::span<const SymPair> pairs) {
  PyResult<PyRef> dict = built(PyDict_New());
  if (!dict.ok()) return dict;
  for (const SymPair& pair : pairs) {
    PyResult<PyRef> key = column_text(tree, pair.key);
    if (!key.ok()) return key;
    PyResult<PyRef> value = column_text(tree, pair.value);
    if (!value.ok()) return value;
    if (PyDict_SetItem(dict.value().get(), key.value().get(), value.value().get()) < 0) {
      return unexpected(PyError::fetch());
    }
  }
  return dict;
}

PyResult<PyRef> word_feats(PyWord& word) {
  return pairs_dict(*word.tree, word.inner.feats(*word.tree));
}
PyResult<PyRef> word_misc(PyWord& word) {
  return pairs_dict(*word.tree, word.inner.misc(*word.tree));
}

PyResult<PyRef> word_children_ids(PyWord& word) {
  std::span<const uint32_t> ids = word.inner.children_ids(*word.tree);
  PyResult<PyRef> list = built(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.ok()) return list;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyResult<PyRef> id = unsigned_int(ids[i]);
    if (!id.ok()) return id;
    PyList_SetItem(list.value().get(), static_cast<Py_ssize_t>(i), id.value().release());
  }
  return list;
}

PyResult<PyRef> word_list(const std::vector<const Word*>& words, const SharedTree& tree) {
  PyResult<PyRef> list = built(PyList_New(static_cast<Py_ssize_t>(words.size())));
  if (!list.ok()) return list;
  for (size_t i = 0; i < words.size(); ++i) {
    PyResult<PyRef> word = new_word_object(*words[i], tree);
    if (!word.ok()) return word;
    PyList_SetItem(list.value().get(), static_cast<Py_ssize_t>(i), word.value().release());
  }
  return list;
}

PyResult<PyRef> word_parent(PyWord& word) {
  const Word* parent = word.inner.parent(*word.tree);
  if (parent == nullptr) return none();
  return new_word_object(*parent, word.tree);
}

PyResult<PyRef> word_children(PyWord& word) {
  return word_list(word.inner.children(*word.tree), word.tree);
}

constexpr Signature kChildrenByDeprel = {"Word.children_by_deprel()", {"deprel"}, 1, 1};

PyResult<PyRef> word_children_by_deprel(PyWord& word, const BoundArgs& args) {
  PyResult<std::string_view> deprel = convert_argument("deprel", args[0], to_text);
  if (!deprel.ok()) return unexpected(std::move(deprel).error());
  return word_list(word.inner.children_by_deprel(*word.tree, deprel.value()), word.tree);
}

// Raw column bytes are copied into the repr and decoded once at the end:
// every text is followed by an ASCII quote, which ends any invalid sequence,
// so this equals decoding each text on its own.
void append_column(std::string& out, const Tree& tree, Sym sym) {
  out += tree.string_pool.resolve(sym);
}

PyResult<PyRef> word_repr(PyWord& word) {
  const Tree& tree = *word.tree;
  std::string out = "<Word id=" + std::to_string(word.inner.id) + " form='";
  append_column(out, tree, word.inner.form);
  out += "' lemma='";
  append_column(out, tree, word.inner.lemma);
  out += "' upos='";
  append_column(out, tree, word.inner.upos);
  out += "' deprel='";
  append_column(out, tree, word.inner.deprel);
  out += "'>";
  return built(decode(out));
}

PyGetSetDef word_getset[] = {
    {"id", getter_entry<PyWord, word_id>, nullptr, nullptr, nullptr},
    {"token_id", getter_entry<PyWord, word_token_id>, nullptr, nullptr, nullptr},
    {"form", getter_entry<PyWord, word_form>, nullptr, nullptr, nullptr},
    {"lemma", getter_entry<PyWord, word_lemma>, nullptr, nullptr, nullptr},
    {"upos", getter_entry<PyWord, word_upos>, nullptr, nullptr, nullptr},
    {"xpos", getter_entry<PyWord, word_xpos>, nullptr, nullptr, nullptr},
    {"deprel", getter_entry<PyWord, word_deprel>, nullptr, nullptr, nullptr},
    {"head", getter_entry<PyWord, word_head>, nullptr, nullptr, nullptr},
    {"feats", getter_entry<PyWord, word_feats>, nullptr, nullptr, nullptr},
    {"misc", getter_entry<PyWord, word_misc>, nullptr, nullptr, nullptr},
    {"children_ids", getter_entry<PyWord, word_children_ids>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef word_methods[] = {
    {"parent", noargs_entry<PyWord, word_parent>, METH_NOARGS, "parent($self)\n--\n\n"},
    {"children", noargs_entry<PyWord, word_children>, METH_NOARGS, "children($self)\n--\n\n"},
    {"children_by_deprel",
     as_method(method_entry<PyWord, kChildrenByDeprel, word_children_by_deprel>),
     METH_FASTCALL | METH_KEYWORDS, "children_by_deprel($self, deprel)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot word_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyWord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry<PyWord, word_repr>)},
    {Py_tp_getset, word_getset},
    {Py_tp_methods, word_methods},
    {0, nullptr},
};

// ---- Tree ----

PyResult<PyRef> tree_word_at(PyTree& tree, uint64_t id) {
  if (id >= tree.inner->words.size()) {
    return unexpected(
        PyError::own(PyExc_IndexError, "word index out of range: " + std::to_string(id)));
  }
  return new_word_object(tree.inner->words[id], tree.inner);
}

PyResult<PyRef> tree_word_of(PyTree& tree, PyObject* id_object) {
  PyResult<uint64_t> id = convert_argument("id", id_object, to_index);
  if (!id.ok()) return unexpected(std::move(id).error());
  return tree_word_at(tree, id.value());
}

constexpr Signature kTreeWord = {"Tree.word()", {"id"}, 1, 1};

PyResult<PyRef> tree_word(PyTree& tree, const BoundArgs& args) {
  return tree_word_of(tree, args[0]);
}

PyResult<PyRef> tree_sentence_text(PyTree& tree) {
  if (!tree.inner->sentence_text) return none();
  return built(decode(*tree.inner->sentence_text));
}

PyResult<PyRef> tree_metadata(PyTree& tree) {
  PyResult<PyRef> dict = built(PyDict_New());
  if (!dict.ok()) return dict;
  for (const auto& [key_text, value_text] : tree.inner->metadata) {
    PyResult<PyRef> key = built(decode(key_text));
    if (!key.ok()) return key;
    PyResult<PyRef> value = built(decode(value_text));
    if (!value.ok()) return value;
    if (PyDict_SetItem(dict.value().get(), key.value().get(), value.value().get()) < 0) {
      return unexpected(PyError::fetch());
    }
  }
  return dict;
}

PyResult<PyRef> tree_repr(PyTree& tree) {
  const Tree& inner = *tree.inner;
  const size_t n = inner.words.size();
  if (n == 0) return built(decode("<Tree (empty)>"));
  std::string out = "<Tree len=" + std::to_string(n) + " words='";
  for (size_t i = 0; i < n && i < 3; ++i) {
    if (i > 0) out += ' ';
    append_column(out, inner, inner.words[i].form);
  }
  out += n > 3 ? " ...'>" : "'>";
  return built(decode(out));
}

PyObject* tree_subscript(PyObject* self, PyObject* id) {
  return guard_object([&] {
    return with_shared<PyTree>(self, [id](PyTree& tree) { return tree_word_of(tree, id); });
  });
}

// The sequence protocol's item slot, through which the interpreter iterates
// a tree: index 0, 1, ... until the IndexError at the length. The index goes
// through a Python int so that it meets exactly the subscript's conversion.
PyObject* tree_item(PyObject* self, Py_ssize_t index) {
  return guard_object([&] {
    return with_shared<PyTree>(self, [index](PyTree& tree) -> PyResult<PyRef> {
      PyResult<PyRef> id = built(PyLong_FromSsize_t(index));
      if (!id.ok()) return id;
      return tree_word_of(tree, id.value().get());
    });
  });
}

Py_ssize_t tree_length(PyObject* self) {
  return guard_value<Py_ssize_t>(-1, [self]() -> PyResult<Py_ssize_t> {
    Object<PyTree>* tree = object_cast<PyTree>(self);
    PyResult<SharedBorrow> borrow = SharedBorrow::take(tree->borrow);
    if (!borrow.ok()) return unexpected(std::move(borrow).error());
    return static_cast<Py_ssize_t>(tree->value.inner->words.size());
  });
}

PyGetSetDef tree_getset[] = {
    {"sentence_text", getter_entry<PyTree, tree_sentence_text>, nullptr, nullptr, nullptr},
    {"metadata", getter_entry<PyTree, tree_metadata>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef tree_methods[] = {
    {"word", as_method(method_entry<PyTree, kTreeWord, tree_word>), METH_FASTCALL | METH_KEYWORDS,
     "word($self, id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tree_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyTree>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry<PyTree, tree_repr>)},
    {Py_tp_methods, tree_methods},
    {Py_tp_getset, tree_getset},
    {Py_mp_subscript, reinterpret_cast<void*>(tree_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(tree_length)},
    {Py_sq_length, reinterpret_cast<void*>(tree_length)},
    {Py_sq_item, reinterpret_cast<void*>(tree_item)},
    {0, nullptr},
};

// ---- Pattern ----

PyResult<PyRef> pattern_repr(PyPattern& pattern) {
  return built(decode("Pattern(" + std::to_string(pattern.inner->match_pattern.n_vars) + " vars)"));
}

// A pattern inherited by a forked child is left as it is (see
// compiled_for_child): freeing its compiled expressions could meet what a
// parent thread was changing in them at the fork.
void pattern_dealloc(PyObject* self) {
  Object<PyPattern>* pattern = object_cast<PyPattern>(self);
  if (inherited_from_parent(pattern->generation)) leave_to_parent(std::move(pattern->value.inner));
  free_object<PyPattern>(self);
}

PyType_Slot pattern_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(pattern_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry<PyPattern, pattern_repr>)},
    {0, nullptr},
};

// Made on first use in each runtime, under the interpreter lock (the module
// body is the first use).
RuntimeSlot<PyTypeObject> tree_type_object;
RuntimeSlot<PyTypeObject> word_type_object;
RuntimeSlot<PyTypeObject> pattern_type_object;

}  // namespace

PyTypeObject* tree_type() {
  return type_of_runtime(tree_type_object, "builtins.Tree", sizeof(Object<PyTree>), tree_slots);
}

PyTypeObject* word_type() {
  return type_of_runtime(word_type_object, "builtins.Word", sizeof(Object<PyWord>), word_slots);
}

PyTypeObject* pattern_type() {
  return type_of_runtime(pattern_type_object, "builtins.Pattern", sizeof(Object<PyPattern>),
                         pattern_slots);
}

PyResult<PyRef> new_tree_object(SharedTree tree) {
  return new_object(tree_type(), PyTree{std::move(tree)});
}

PyResult<PyRef> new_word_object(const Word& word, SharedTree tree) {
  return new_object(word_type(), PyWord{word, std::move(tree)});
}

}  // namespace quorindale::python
