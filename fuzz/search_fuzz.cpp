// Compiles a fuzzed query and searches every tree of a fuzzed CoNLL-U text
// with it. Input: the query, a NUL byte, then the text. For each tree:
// - tree_matches is true exactly when search_tree finds a match, and asking
//   either again gives the same answer;
// - the first-only search gives, when tree_matches is true, the full search's
//   first match with its OPTIONAL variables unbound, and nothing otherwise;
// - a freshly compiled copy of the query (empty caches) gives the same
//   answer and the same matches in the same order;
// - every match is well formed: its tree is the searched one, shared by every
//   match of the call, its names are the pattern's, its positions lie inside
//   the tree and no two MATCH variables share a word;
// - bounded by exactly its matches' count or storage the search gives them
//   all, bounded by one less it fails naming that bound, and a stop flag set
//   from the start stops it or leaves its answer whole;
// - the matches are exactly those of the brute-force matcher of
//   reference_search.hpp.
// The trees are searched while the reader goes on interning, so the caches of
// the pattern compiled first meet a pool that grows between searches.
//
// Work per input is bounded: at most kMaxVarsPerBlock variables per block,
// kMaxWords words per tree, kMaxTrees trees, and no tree whose search could
// try more than kMaxWork complete assignments (reference_work).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "query/compiler.hpp"
#include "reference_search.hpp"
#include "search/searcher.hpp"
#include "treebank/conllu.hpp"

namespace {

using quorindale::kUnbound;
using quorindale::Match;
using quorindale::Pattern;
using quorindale::Tree;

constexpr size_t kMaxVarsPerBlock = 8;
constexpr size_t kMaxWords = 256;
constexpr size_t kMaxTrees = 16;
constexpr uint64_t kMaxWork = uint64_t{1} << 12;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool within_bounds(const Pattern& pattern) {
  if (pattern.match_pattern.n_vars > kMaxVarsPerBlock) return false;
  for (const auto* blocks : {&pattern.except_patterns, &pattern.optional_patterns}) {
    for (const auto& block : *blocks) {
      if (block.n_vars > kMaxVarsPerBlock) return false;
    }
  }
  return true;
}

std::vector<std::vector<uint32_t>> positions(const std::vector<Match>& matches) {
  std::vector<std::vector<uint32_t>> out;
  for (const Match& match : matches)
    out.push_back(match.positions);
  return out;
}

void require_well_formed(const std::vector<Match>& matches, const Tree& tree,
                         const Pattern& pattern) {
  const size_t n_words = tree.words.size();
  const size_t n_match_vars = pattern.match_pattern.n_vars;
  for (const Match& match : matches) {
    require(match.tree != nullptr && match.tree == matches[0].tree);
    require(match.tree->words.size() == n_words);
    require(match.names == pattern.result_names);
    require(match.positions.size() == pattern.result_names->size());
    for (size_t i = 0; i < match.positions.size(); ++i) {
      const uint32_t p = match.positions[i];
      require(p < n_words || (i >= n_match_vars && p == kUnbound));
      for (size_t j = 0; j < i && i < n_match_vars; ++j)
        require(match.positions[j] != p);
    }
  }
}

// The limits a stream puts on one search: at exactly the count and the
// storage of its matches the search keeps them all, one less and it fails
// naming the bound. A stop flag set from the start ends a search at its first
// look at the flag, or leaves its answer whole when it ends before.
void check_limits(const Tree& tree, const Pattern& pattern, const std::vector<Match>& all,
                  bool matches) {
  using quorindale::SearchError;
  const size_t n = all.size();
  const size_t bytes = n * quorindale::match_storage_bytes(pattern);
  const auto within = quorindale::search_tree(tree.clone(), pattern, {n, bytes, nullptr});
  require(within.ok() && positions(*within) == positions(all));
  if (n > 0) {
    const auto fewer = quorindale::search_tree(tree.clone(), pattern, {n - 1, SIZE_MAX, nullptr});
    require(!fewer.ok() && fewer.error().kind == SearchError::Kind::TooManyMatches &&
            fewer.error().bound == n - 1);
    const auto smaller =
        quorindale::search_tree(tree.clone(), pattern, {SIZE_MAX, bytes - 1, nullptr});
    require(!smaller.ok() && smaller.error().kind == SearchError::Kind::TooMuchMatchStorage &&
            smaller.error().bound == bytes - 1);
  }
  const std::atomic<bool> stop{true};
  const quorindale::SearchLimits stopped{SIZE_MAX, SIZE_MAX, &stop};
  const auto stopped_search = quorindale::search_tree(tree.clone(), pattern, stopped);
  require(stopped_search.ok() ? positions(*stopped_search) == positions(all)
                              : stopped_search.error().kind == SearchError::Kind::Stopped);
  const auto stopped_answer = quorindale::tree_matches(tree, pattern, stopped);
  require(stopped_answer.ok() ? *stopped_answer == matches
                              : stopped_answer.error().kind == SearchError::Kind::Stopped);
}

void check_tree(std::string_view query, const Pattern& pattern, const Tree& tree) {
  const quorindale::fuzz::Reference reference = quorindale::fuzz::make_reference(tree, pattern);
  if (quorindale::fuzz::reference_work(reference) > kMaxWork) return;

  const std::vector<Match> all = quorindale::search_tree(tree.clone(), pattern);
  require_well_formed(all, tree, pattern);
  const bool matches = quorindale::tree_matches(tree, pattern);
  require(matches == !all.empty());
  require(quorindale::tree_matches(tree, pattern) == matches);
  require(positions(quorindale::search_tree(tree.clone(), pattern)) == positions(all));

  const std::vector<Match> first = quorindale::find_matches_impl(tree.clone(), pattern, true);
  require_well_formed(first, tree, pattern);
  require(first.size() == (matches ? 1u : 0u));
  if (matches) {
    const size_t n_match_vars = pattern.match_pattern.n_vars;
    for (size_t i = 0; i < first[0].positions.size(); ++i) {
      require(first[0].positions[i] == (i < n_match_vars ? all[0].positions[i] : kUnbound));
    }
  }

  auto fresh = quorindale::query::compile_query(query);
  require(fresh.ok() && fresh->uid != pattern.uid);
  require(quorindale::tree_matches(tree, *fresh) == matches);
  require(positions(quorindale::search_tree(tree.clone(), *fresh)) == positions(all));

  check_limits(tree, pattern, all, matches);

  std::vector<std::vector<uint32_t>> sorted = positions(all);
  std::sort(sorted.begin(), sorted.end());
  require(sorted == quorindale::fuzz::reference_matches(reference));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t separator = input.find('\0');
  if (separator == std::string_view::npos) return 0;
  const std::string_view query = input.substr(0, separator);
  auto pattern = quorindale::query::compile_query(query);
  if (!pattern.ok() || !within_bounds(*pattern)) return 0;

  auto reader = quorindale::conllu::TreeIterator::from_string(input.substr(separator + 1));
  size_t trees = 0;
  while (auto item = reader.next()) {
    if (!item->ok() || item->value().words.size() > kMaxWords) continue;
    if (++trees > kMaxTrees) break;
    check_tree(query, *pattern, item->value());
  }
  return 0;
}
