// A brute-force matcher for the fuzz targets: it tries every assignment of a
// block's variables to distinct words, in variable order, with node and edge
// tests written again here straight from their definitions (no caches, no
// bitsets, no search order), so that the matcher's candidate sets, search and
// per-pool caches are checked against something that shares none of them.
// It is exponential in the number of variables: reference_work says how much
// it and the matcher would try before either runs.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "query/pattern.hpp"
#include "search/searcher.hpp"
#include "text/utf8.hpp"
#include "treebank/tree.hpp"

namespace quorindale::fuzz {

inline bool holds_value(const Tree& tree, Sym sym, const ConstraintValue& value) {
  const std::string_view bytes = tree.string_pool.resolve(sym);
  if (value.kind == ConstraintValue::Kind::Literal) return bytes == value.text;
  return !check_utf8(bytes) && re2::RE2::PartialMatch(bytes, *value.compiled);
}

inline bool holds_pairs(const Tree& tree, std::span<const SymPair> pairs,
                        const Constraint& constraint) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const SymPair& pair) {
    return tree.string_pool.resolve(pair.key) == constraint.key.text &&
           holds_value(tree, pair.value, constraint.value);
  });
}

inline bool is_label(const Tree& tree, const Word& word, const std::optional<LiteralText>& label) {
  return !label || tree.string_pool.resolve(word.deprel) == label->text;
}

inline bool holds_node(const Tree& tree, uint32_t position, const Constraint& constraint) {
  const Word& word = tree.words[position];
  switch (constraint.kind) {
    case ConstraintKind::Any:
      return true;
    case ConstraintKind::Lemma:
      return holds_value(tree, word.lemma, constraint.value);
    case ConstraintKind::UPOS:
      return holds_value(tree, word.upos, constraint.value);
    case ConstraintKind::XPOS:
      return holds_value(tree, word.xpos, constraint.value);
    case ConstraintKind::Form:
      return holds_value(tree, word.form, constraint.value);
    case ConstraintKind::DepRel:
      return holds_value(tree, word.deprel, constraint.value);
    case ConstraintKind::Feature:
      return holds_pairs(tree, word.feats(tree), constraint);
    case ConstraintKind::Misc:
      return holds_pairs(tree, word.misc(tree), constraint);
    case ConstraintKind::And:
      return std::all_of(
          constraint.members.begin(), constraint.members.end(),
          [&](const Constraint& member) { return holds_node(tree, position, member); });
    case ConstraintKind::Not:
      return !holds_node(tree, position, constraint.members[0]);
    case ConstraintKind::IsChild:
      return word.has_head() && is_label(tree, word, constraint.label);
    case ConstraintKind::HasChild:
      // From the heads, not from the children lists the reader built.
      return std::any_of(tree.words.begin(), tree.words.end(), [&](const Word& other) {
        return other.head == position && is_label(tree, other, constraint.label);
      });
  }
  return false;
}

inline bool holds_edge(const Tree& tree, uint32_t from, uint32_t to, const EdgeConstraint& edge) {
  bool holds = false;
  switch (edge.relation) {
    case RelationType::Child:
      holds = tree.words[to].head == from && is_label(tree, tree.words[to], edge.label);
      break;
    case RelationType::Precedes:
      holds = from < to;
      break;
    case RelationType::ImmediatelyPrecedes:
      holds = uint64_t{to} == uint64_t{from} + 1;
      break;
  }
  return holds != edge.negated;
}

// The node test of every variable of one block on every word: passes[v][p].
struct BlockTests {
  const BasePattern* block = nullptr;
  std::vector<std::vector<bool>> passes;
};

struct Reference {
  const Tree* tree = nullptr;
  const Pattern* pattern = nullptr;
  BlockTests match;
  std::vector<BlockTests> excepts;
  std::vector<BlockTests> optionals;
};

inline BlockTests test_block(const Tree& tree, const BasePattern& block) {
  BlockTests tests{&block, {}};
  for (const Constraint& constraint : block.var_constraints) {
    std::vector<bool>& passes = tests.passes.emplace_back(tree.words.size());
    for (uint32_t p = 0; p < tree.words.size(); ++p)
      passes[p] = holds_node(tree, p, constraint);
  }
  return tests;
}

// REQUIRES: `tree` and `pattern` outlive the result.
inline Reference make_reference(const Tree& tree, const Pattern& pattern) {
  Reference r{&tree, &pattern, test_block(tree, pattern.match_pattern), {}, {}};
  for (const BasePattern& block : pattern.except_patterns)
    r.excepts.push_back(test_block(tree, block));
  for (const BasePattern& block : pattern.optional_patterns)
    r.optionals.push_back(test_block(tree, block));
  return r;
}

// An upper bound of the complete assignments that either matcher tries and of
// the matches there are: the product of the candidate counts of the MATCH
// variables and of every other block's own variables (at least 1 each, as an
// OPTIONAL block without solutions still yields its match). Saturates.
inline uint64_t reference_work(const Reference& r) {
  constexpr uint64_t kSaturated = uint64_t{1} << 40;
  uint64_t work = 1;
  const auto multiply = [&](const BlockTests& tests, bool own_only) {
    for (size_t v = 0; v < tests.passes.size(); ++v) {
      if (own_only && tests.block->match_var_ids[v] != kNoVar) continue;
      const uint64_t count = std::count(tests.passes[v].begin(), tests.passes[v].end(), true);
      work = std::min(kSaturated, work * std::max<uint64_t>(count, own_only ? 1 : 0));
    }
  };
  multiply(r.match, false);
  for (const BlockTests& tests : r.excepts)
    multiply(tests, true);
  for (const BlockTests& tests : r.optionals)
    multiply(tests, true);
  return work;
}

// Calls visit(assign) for every solution of the block, its variables that the
// MATCH block shares bound to their words in `match_assign` (null for the
// MATCH block), in variable order; stops when visit returns false.
template <class Visit>
void reference_solve(const Tree& tree, const BlockTests& tests, const uint32_t* match_assign,
                     Visit&& visit) {
  const BasePattern& block = *tests.block;
  std::vector<uint32_t> assign(block.n_vars, kUnbound);
  std::vector<bool> taken(tree.words.size());
  if (match_assign != nullptr) {
    for (size_t v = 0; v < block.n_vars; ++v) {
      if (block.match_var_ids[v] == kNoVar) continue;
      const uint32_t p = match_assign[block.match_var_ids[v]];
      if (!tests.passes[v][p]) return;
      assign[v] = p;
      taken[p] = true;
    }
  }
  const auto complete = [&] {
    for (size_t e = 0; e < block.edge_constraints.size(); ++e) {
      const auto [from, to] = block.edge_ends[e];
      if (!holds_edge(tree, assign[from], assign[to], block.edge_constraints[e])) return true;
    }
    return visit(assign);
  };
  // Depth: the block's variables.
  const auto extend = [&](const auto& self, size_t v) -> bool {
    if (v == block.n_vars) return complete();
    if (assign[v] != kUnbound) return self(self, v + 1);
    for (uint32_t p = 0; p < tree.words.size(); ++p) {
      if (taken[p] || !tests.passes[v][p]) continue;
      assign[v] = p;
      taken[p] = true;
      const bool go_on = self(self, v + 1);
      taken[p] = false;
      assign[v] = kUnbound;
      if (!go_on) return false;
    }
    return true;
  };
  extend(extend, 0);
}

// The positions of every match (as Match::positions), sorted.
inline std::vector<std::vector<uint32_t>> reference_matches(const Reference& r) {
  const Tree& tree = *r.tree;
  const Pattern& pattern = *r.pattern;
  std::vector<std::vector<uint32_t>> matches;
  reference_solve(tree, r.match, nullptr, [&](const std::vector<uint32_t>& solution) {
    for (const BlockTests& tests : r.excepts) {
      bool rejected = false;
      reference_solve(tree, tests, solution.data(), [&](const std::vector<uint32_t>&) {
        rejected = true;
        return false;
      });
      if (rejected) return true;
    }
    std::vector<std::vector<uint32_t>> results(
        1, std::vector<uint32_t>(pattern.result_names->size(), kUnbound));
    std::copy(solution.begin(), solution.end(), results[0].begin());
    for (const BlockTests& tests : r.optionals) {
      std::vector<std::vector<uint32_t>> extended;
      reference_solve(tree, tests, solution.data(), [&](const std::vector<uint32_t>& extension) {
        for (const std::vector<uint32_t>& result : results) {
          std::vector<uint32_t>& combined = extended.emplace_back(result);
          for (size_t v = 0; v < extension.size(); ++v) {
            uint32_t& slot = combined[tests.block->result_var_ids[v]];
            if (slot == kUnbound) slot = extension[v];
          }
        }
        return true;
      });
      if (!extended.empty()) results = std::move(extended);
    }
    matches.insert(matches.end(), results.begin(), results.end());
    return true;
  });
  std::sort(matches.begin(), matches.end());
  return matches;
}

}  // namespace quorindale::fuzz
