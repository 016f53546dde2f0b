// The pattern matcher: solves a compiled Pattern on one Tree.
//
// A block (BasePattern) is solved by computing each variable's candidate
// words (those passing its node test) as a bitset, then binding the variables
// to pairwise distinct words in a fixed order: fewest candidates first, ties
// to the lowest variable number. Candidates are tried in ascending position,
// and each edge is tested as soon as both of its ends are bound. The MATCH
// block's solutions come in that search order; a solution is dropped when
// some EXCEPT block has a solution extending it, and a surviving one is
// extended by the solutions of the OPTIONAL blocks. Nothing is deduplicated.
//
// The search is iterative: it binds, descends, unbinds and reuses per-thread
// scratch buffers, so its stack use does not grow with the number of
// variables and it allocates nothing per candidate.
//
// Thread safety: any number of threads may call these functions at once,
// sharing one Pattern read-only and trees of one pool. Each thread keeps its
// own caches (see search/match_context.hpp); a call takes no lock except the pool's
// mutex for a literal lookup after its pool has grown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/pattern.hpp"
#include "treebank/tree.hpp"

namespace quorindale {

// The position of an OPTIONAL variable that no solution bound.
inline constexpr uint32_t kUnbound = 0xFFFFFFFFu;

// One match. `positions[i]` is the word position bound to (*names)[i], or
// kUnbound for an OPTIONAL variable that no solution bound. `names` is the
// pattern's result_names, shared by every match of the pattern.
struct Match {
  SharedTree tree;
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<uint32_t> positions;
};

// Every match of `pattern` in `tree`, in search order: the MATCH solutions in
// order, each followed by its OPTIONAL combinations (earlier blocks varying
// slowest). All matches share the consumed tree.
// REQUIRES for every function here: `pattern` was made by make_pattern.
std::vector<Match> search_tree(Tree tree, const Pattern& pattern);
// The same as search_tree.
std::vector<Match> find_all_matches(Tree tree, const Pattern& pattern);

// Whether at least one MATCH solution survives every EXCEPT block, that is
// whether search_tree would give at least one match. Stops at the first
// surviving solution and does not copy the tree.
bool tree_matches(const Tree& tree, const Pattern& pattern);

// With `first_only` clear, search_tree. With it set, at most one match: the
// first MATCH solution in search order that survives every EXCEPT block,
// without OPTIONAL extension.
std::vector<Match> find_matches_impl(Tree tree, const Pattern& pattern, bool first_only);

}  // namespace quorindale
