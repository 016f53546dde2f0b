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
// A search may be given SearchLimits: a bound on the matches it holds, and
// a stop flag that another thread sets to end it early. Without them a
// search runs until it has every match, however many there are.
//
// Thread safety: any number of threads may call these functions at once,
// sharing one Pattern read-only and trees of one pool. Each thread keeps its
// own caches (see search/match_context.hpp); a call takes no lock except the pool's
// mutex for a literal lookup after its pool has grown. A stop flag may be set
// from any thread while a search reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/pattern.hpp"
#include "text/result.hpp"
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

// How often a search reads its stop flag: once per this many search steps
// (a step binds one variable, backtracks, or builds one OPTIONAL
// combination), which on sentences of ordinary length is every few
// microseconds of searching, whatever the query.
inline constexpr uint32_t kStopCheckSteps = 1024;

// What may end a search before it has found every match. The defaults end
// nothing.
struct SearchLimits {
  // The most matches the search may hold; one more fails with TooManyMatches.
  size_t max_matches = SIZE_MAX;
  // The most bytes of match storage the search may hold, each match counted
  // as match_storage_bytes(pattern); one match more fails with
  // TooMuchMatchStorage. When both bounds would be passed by the same match,
  // the error names the match count.
  size_t max_match_bytes = SIZE_MAX;
  // When not null, read (relaxed) every kStopCheckSteps steps; once it reads
  // true the search fails with Stopped. The flag must outlive the call.
  const std::atomic<bool>* stop = nullptr;
};

// The bound that a match stream and py_search_trees put on one tree.
inline constexpr size_t kMaxMatchesPerTree = 1'000'000;
inline constexpr size_t kMaxMatchBytesPerTree = size_t{256} << 20;

// Why a search with limits ended without its answer.
struct SearchError {
  enum class Kind : uint8_t {
    TooManyMatches,       // more than `bound` matches
    TooMuchMatchStorage,  // more than `bound` bytes of match storage
    Stopped,              // the stop flag was set
  };
  Kind kind;
  size_t bound = 0;  // the limit that was passed; 0 for Stopped
};

// "more than 1000000 matches in one tree", "more than 256 MiB of matches in
// one tree" (a byte bound that is not a whole number of MiB is written in
// bytes), "search stopped".
std::string to_string(const SearchError& error);

// The storage one match of `pattern` is counted as: its record and its
// positions.
size_t match_storage_bytes(const Pattern& pattern);

// search_tree within `limits`: every match, or the limit that ended the
// search (its matches are dropped).
Result<std::vector<Match>, SearchError> search_tree(Tree tree, const Pattern& pattern,
                                                    const SearchLimits& limits);

// tree_matches that can be stopped: only `limits.stop` applies, since the
// answer holds no match.
Result<bool, SearchError> tree_matches(const Tree& tree, const Pattern& pattern,
                                       const SearchLimits& limits);

// With `first_only` clear, search_tree. With it set, at most one match: the
// first MATCH solution in search order that survives every EXCEPT block,
// without OPTIONAL extension.
std::vector<Match> find_matches_impl(Tree tree, const Pattern& pattern, bool first_only);

}  // namespace quorindale
