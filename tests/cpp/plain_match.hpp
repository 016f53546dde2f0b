// The matcher's value, node and edge tests written again straight from their
// definitions, on resolved bytes: no caches, no bitsets, and a word's
// dependents found from the heads rather than from the children lists the
// reader built. The matcher's tests and the fuzz targets check its answers
// against solvers built on these.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "query/pattern.hpp"
#include "text/utf8.hpp"
#include "treebank/tree.hpp"

namespace quorindale::plain {

inline bool value_holds(const Tree& tree, Sym sym, const ConstraintValue& value) {
  const std::string_view bytes = tree.string_pool.resolve(sym);
  if (value.kind == ConstraintValue::Kind::Literal) return bytes == value.text;
  return !check_utf8(bytes) &&
         re2::RE2::PartialMatch(re2::StringPiece(bytes.data(), bytes.size()), *value.compiled);
}

inline bool has_label(const Tree& tree, const Word& word, const std::optional<LiteralText>& label) {
  return !label || tree.string_pool.resolve(word.deprel) == label->text;
}

// REQUIRES: `position` is a position of `tree`.
inline bool node_holds(const Tree& tree, uint32_t position, const Constraint& c) {
  const Word& word = tree.words[position];
  switch (c.kind) {
    case ConstraintKind::Any:
      return true;
    case ConstraintKind::Lemma:
      return value_holds(tree, word.lemma, c.value);
    case ConstraintKind::UPOS:
      return value_holds(tree, word.upos, c.value);
    case ConstraintKind::XPOS:
      return value_holds(tree, word.xpos, c.value);
    case ConstraintKind::Form:
      return value_holds(tree, word.form, c.value);
    case ConstraintKind::DepRel:
      return value_holds(tree, word.deprel, c.value);
    case ConstraintKind::Feature:
    case ConstraintKind::Misc: {
      const auto pairs = c.kind == ConstraintKind::Feature ? word.feats(tree) : word.misc(tree);
      return std::any_of(pairs.begin(), pairs.end(), [&](const SymPair& pair) {
        return tree.string_pool.resolve(pair.key) == c.key.text &&
               value_holds(tree, pair.value, c.value);
      });
    }
    case ConstraintKind::And:
      return std::all_of(c.members.begin(), c.members.end(),
                         [&](const Constraint& m) { return node_holds(tree, position, m); });
    case ConstraintKind::Not:
      return !node_holds(tree, position, c.members[0]);
    case ConstraintKind::IsChild:
      return word.has_head() && has_label(tree, word, c.label);
    case ConstraintKind::HasChild:
      return std::any_of(tree.words.begin(), tree.words.end(), [&](const Word& other) {
        return other.head == position && has_label(tree, other, c.label);
      });
  }
  return false;
}

// REQUIRES: `from` and `to` are positions of `tree`.
inline bool arc_holds(const Tree& tree, uint32_t from, uint32_t to, const EdgeConstraint& e) {
  bool holds = false;
  switch (e.relation) {
    case RelationType::Child:
      holds = tree.words[to].head == from && has_label(tree, tree.words[to], e.label);
      break;
    case RelationType::Precedes:
      holds = from < to;
      break;
    case RelationType::ImmediatelyPrecedes:
      holds = uint64_t{to} == uint64_t{from} + 1;
      break;
  }
  return holds != e.negated;
}

}  // namespace quorindale::plain
