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
// A search may be given SearchLimits: a bound on the matches it holds, a
// stop flag that another thread sets to end it early, a deadline, and a poll
// that the searching thread runs now and then. Without them a search runs
// until it has every match, however many there are.
//
// Thread safety: any number of threads may call these functions at once,
// sharing one Pattern read-only and trees of one pool. Each thread keeps its
// own caches (see search/match_context.hpp); a call takes no lock except the pool's
// mutex for a literal lookup after its pool has grown. A stop flag may be set
// from any thread while a search reads it. A search's poll runs on the
// searching thread and may search there itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/pattern.hpp"
#include "text/result.hpp"
#include "treebank/tree.hpp"

namespace quorindale {

// The position of an OPTIONAL variable that no solution bound.
inline constexpr uint32_t kUnbound = 0xFFFFFFFFu;

namespace search_detail {

// What the matches of one tree refer to: one heap block holding this header,
// then the positions of every match, `width` each, in match order. Freed
// with the last match.
struct MatchSet {
  std::atomic<size_t> refs;
  SharedTree tree;
  std::shared_ptr<const std::vector<std::string>> names;
  size_t width;

  const uint32_t* positions() const { return reinterpret_cast<const uint32_t*>(this + 1); }
};

struct MatchSetAccess;

}  // namespace search_detail

// One match: a tree and the word position bound to each of the pattern's
// result names. The matches of one tree share one heap block, which holds
// the tree, the names and the positions of them all, so that a match costs
// no allocation of its own. Copies may be made and dropped on any thread.
class Match {
 public:
  // No match; only assignment and destruction may be used on it.
  Match() = default;
  Match(const Match& other) noexcept : set_(other.set_), index_(other.index_) {
    if (set_ != nullptr) set_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Match(Match&& other) noexcept : set_(std::exchange(other.set_, nullptr)), index_(other.index_) {}
  Match& operator=(Match other) noexcept {
    std::swap(set_, other.set_);
    std::swap(index_, other.index_);
    return *this;
  }
  ~Match() {
    if (set_ != nullptr) release(set_);
  }

  // The tree, shared by every match in it.
  const SharedTree& tree() const { return set_->tree; }
  // The pattern's result_names, shared by every match of the pattern.
  const std::vector<std::string>& names() const { return *set_->names; }
  // positions()[i] is the word position bound to names()[i], or kUnbound for
  // an OPTIONAL variable that no solution bound. Valid as long as the match.
  std::span<const uint32_t> positions() const {
    return {set_->positions() + index_ * set_->width, set_->width};
  }

 private:
  friend struct search_detail::MatchSetAccess;
  Match(search_detail::MatchSet* set, size_t index) : set_(set), index_(index) {}
  static void release(search_detail::MatchSet* set) noexcept;

  search_detail::MatchSet* set_ = nullptr;
  size_t index_ = 0;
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

// How often a search reads its stop flag, polls and reads its deadline: once
// per this many search steps, which is every few microseconds of searching,
// whatever the query and however long the sentence. A step binds one
// variable, backtracks, builds one OPTIONAL combination or begins the solve
// of an EXCEPT or OPTIONAL block; a scan for the next candidate counts a step
// per 64 words it passes, and a node test a step per word of the sentence and
// one per 16 bytes that its regular expression reads, every 64 words.
inline constexpr uint32_t kStopCheckSteps = 1024;

// The deadline of a search that has none.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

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
  // Read with the stop flag, when it is not kNoDeadline; once the clock has
  // reached it the search fails with DeadlinePassed. A search that ends
  // within kStopCheckSteps steps never reads it.
  std::chrono::steady_clock::time_point deadline = kNoDeadline;
  // When not null, called with `poll_context` wherever the stop flag is read
  // (after the flag, before the deadline), so that the searching thread can
  // do work of its own now and then without unwinding a search that it could
  // not resume (py_search_trees runs the interpreter's signal handlers
  // there). When it returns true the search fails with Stopped. It may call
  // the matcher again on the same thread: such a call gets scratch and caches
  // of its own and leaves the interrupted search's as they were. What it
  // throws leaves the search, whose matches are dropped.
  bool (*poll)(void* context) = nullptr;
  void* poll_context = nullptr;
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
    DeadlinePassed,       // the clock reached the deadline
  };
  Kind kind;
  size_t bound = 0;  // the limit that was passed; 0 for Stopped and DeadlinePassed
};

// "more than 1000000 matches in one tree", "more than 256 MiB of matches in
// one tree" (a byte bound that is not a whole number of MiB is written in
// bytes), "search stopped", "search deadline passed".
std::string to_string(const SearchError& error);

// The storage one match of `pattern` is counted as: its record and its
// positions.
size_t match_storage_bytes(const Pattern& pattern);

// search_tree within `limits`: every match, or the limit that ended the
// search (its matches are dropped).
Result<std::vector<Match>, SearchError> search_tree(Tree tree, const Pattern& pattern,
                                                    const SearchLimits& limits);
// The same for a tree that is shared already: the matches share `tree`.
// REQUIRES: `tree` holds a tree.
Result<std::vector<Match>, SearchError> search_tree(const SharedTree& tree, const Pattern& pattern,
                                                    const SearchLimits& limits);

// How far search_trees got: the trees before `count` gave their matches; when
// `failure` is set, it ended the search of tree `count`, none of whose
// matches were kept, and the trees after it were not searched.
struct TreesSearched {
  size_t count = 0;
  std::optional<SearchError> failure;
};

// search_tree on each of `trees` in turn, each within `limits` (the bounds
// hold per tree), appending the matches to `out`, until every tree is
// searched or a limit ends a search. The stop flag, the poll and the deadline
// are also read before each tree after the first, so that a run of small
// trees ends as soon as one long search does. The matches share the given trees.
// REQUIRES: every element of `trees` holds a tree.
TreesSearched search_trees(std::span<const SharedTree> trees, const Pattern& pattern,
                           const SearchLimits& limits, std::vector<Match>& out);

// tree_matches that can be stopped: only `limits.stop`, `limits.poll` and
// `limits.deadline` apply, since the answer holds no match.
Result<bool, SearchError> tree_matches(const Tree& tree, const Pattern& pattern,
                                       const SearchLimits& limits);

// With `first_only` clear, search_tree. With it set, at most one match: the
// first MATCH solution in search order that survives every EXCEPT block,
// without OPTIONAL extension.
std::vector<Match> find_matches_impl(Tree tree, const Pattern& pattern, bool first_only);

}  // namespace quorindale
