// A brute-force matcher for the fuzz targets: it tries every assignment of a
// block's variables to distinct words, in variable order, with the plain node
// and edge tests of plain_match.hpp (no caches, no bitsets, no search order),
// so that the matcher's candidate sets, search and per-pool caches are
// checked against something that shares none of them.
// It is exponential in the number of variables: reference_work says how much
// it and the matcher would try before either runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "plain_match.hpp"
#include "query/pattern.hpp"
#include "search/searcher.hpp"
#include "treebank/tree.hpp"

namespace quorindale::fuzz {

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
      passes[p] = plain::node_holds(tree, p, constraint);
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
      if (!plain::arc_holds(tree, assign[from], assign[to], block.edge_constraints[e])) return true;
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
