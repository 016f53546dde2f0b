#include "search/searcher.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "process/per_thread.hpp"
#include "search/match_context.hpp"
#include "treebank/tree_memory.hpp"

namespace quorindale {
namespace {

constexpr uint32_t kNoCandidate = 0xFFFFFFFFu;

// The bytes a regular expression reads that count as one search step: on a
// long string it costs far more than the Sym compare of a literal test.
constexpr uint64_t kRegexBytesPerStep = 16;
// The words a scan for the next candidate passes that count as one search
// step: counting each candidate that the edge tests reject would cost the
// ordinary search more than the check it brings forward, and a sentence of
// ordinary length passes none of these steps.
constexpr uint32_t kScanWordsPerStep = 64;

// Working state of one block's solves, kept by the thread between calls so
// that steady-state searching allocates nothing.
struct BlockState {
  // By variable number, n_blocks 64-bit words each: every word that passes
  // the variable's node test. Computed at most once per tree, on first use,
  // so an EXCEPT or OPTIONAL block solved once per MATCH solution reruns no
  // node test; a solve excludes the words taken by advance bindings itself.
  std::vector<uint64_t> domains;
  std::vector<uint8_t> domain_ready;
  // The words taken by advance bindings and by the current search path.
  std::vector<uint64_t> taken;
  // By variable number: the bound position, or kUnbound.
  std::vector<uint32_t> assign;
  // By variable number: the candidate count that orders the search.
  std::vector<uint32_t> counts;
  // The variables left unbound by advance binding, in binding order.
  std::vector<uint32_t> order;
  // By search level: the position bound at that level.
  std::vector<uint32_t> chosen;
  // OPTIONAL blocks: the current solve's solutions, n_vars positions each.
  std::vector<uint32_t> solutions;
  size_t n_solutions = 0;
};

// The matches a call has found, before they get their block: `count`
// matches of one position per result name each, in order.
struct Found {
  std::vector<uint32_t> positions;
  size_t count = 0;
};

// A thread's working state (per_thread: not a thread_local object, whose
// first use could end the process when memory is short).
struct Scratch {
  BlockState match;
  std::vector<BlockState> excepts;
  std::vector<BlockState> optionals;
  // By OPTIONAL block: the solution used in the combination being built.
  std::vector<size_t> combination;
  Found found;
  // Set while a call uses the thread's scratch. A call that starts meanwhile
  // runs inside that one's poll (which may run code that searches) and must
  // leave this scratch and the context that call uses as they are.
  bool in_use = false;
};

// The scratch and the context of one call: the thread's own, or fresh ones,
// freed with the call, for a call made inside another.
class CallState {
 public:
  CallState(const Pattern& pattern, const BytestringPool& pool) : scratch_(&per_thread<Scratch>()) {
    if (scratch_->in_use) {
      make_own(pattern, pool);
      return;
    }
    ctx_ = &acquire_context(pattern, pool);
    scratch_->in_use = true;
  }
  ~CallState() {
    if (own_scratch_ == nullptr) scratch_->in_use = false;
  }
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  Scratch& scratch() { return *scratch_; }
  MatchContext& ctx() { return *ctx_; }

 private:
  // Out of line: only a poll makes nested calls.
  [[gnu::noinline]] void make_own(const Pattern& pattern, const BytestringPool& pool) {
    own_scratch_ = std::make_unique<Scratch>();
    own_context_ = make_context(pattern, pool);
    scratch_ = own_scratch_.get();
    ctx_ = own_context_.get();
  }

  Scratch* scratch_;
  MatchContext* ctx_ = nullptr;
  std::unique_ptr<Scratch> own_scratch_;
  std::unique_ptr<MatchContext> own_context_;
};

constexpr SearchLimits kNoLimits{};

// One call's view of its inputs, and how far it may go.
struct Search {
  const Tree& tree;
  const Pattern& pattern;
  MatchContext& ctx;
  Scratch& scratch;
  uint32_t n_words;
  size_t n_blocks;
  const SearchLimits& limits;
  // The most matches the call may hold: the match bound, or fewer when the
  // byte bound is the tighter one.
  size_t max_held;
  // Steps left until the stop flag is read again; below 1 once a scan for
  // a candidate has counted past the check, which the next step then makes.
  int64_t steps_to_check = kStopCheckSteps;
  // Set once a limit has ended the search; every loop then unwinds.
  std::optional<SearchError> failure;
};

Search make_search(const Tree& tree, const Pattern& pattern, const SearchLimits& limits,
                   CallState& state) {
  const uint32_t n_words = static_cast<uint32_t>(tree.words.size());
  return Search{tree,
                pattern,
                state.ctx(),
                state.scratch(),
                n_words,
                (size_t{n_words} + 63) / 64,
                limits,
                std::min(limits.max_matches, limits.max_match_bytes / match_storage_bytes(pattern)),
                kStopCheckSteps,
                std::nullopt};
}

// What ends a search that has not passed a bound: the stop flag, the poll,
// then the deadline.
std::optional<SearchError> ended_by_limits(const SearchLimits& limits) {
  if (limits.stop != nullptr && limits.stop->load(std::memory_order_relaxed)) {
    return SearchError{SearchError::Kind::Stopped};
  }
  if (limits.poll != nullptr && limits.poll(limits.poll_context)) {
    return SearchError{SearchError::Kind::Stopped};
  }
  if (limits.deadline != kNoDeadline && std::chrono::steady_clock::now() >= limits.deadline) {
    return SearchError{SearchError::Kind::DeadlinePassed};
  }
  return std::nullopt;
}

// Out of line: runs once per kStopCheckSteps steps.
[[gnu::noinline]] bool read_stop_flag(Search& s) {
  s.steps_to_check = kStopCheckSteps;
  std::optional<SearchError> ended = ended_by_limits(s.limits);
  if (!ended) return false;
  s.failure = ended;
  return true;
}

// Counts `steps` search steps; true when the search must end now.
inline bool stop_now(Search& s, int64_t steps = 1) {
  s.steps_to_check -= steps;
  return s.steps_to_check <= 0 && read_stop_flag(s);
}

// The steps that the regular expressions' reading stands for since the
// search last counted it.
int64_t regex_steps(Search& s) {
  // Most tests are answered from the context's cache, reading nothing.
  if (s.ctx.regex_bytes < kRegexBytesPerStep) return 0;
  const auto steps = static_cast<int64_t>(s.ctx.regex_bytes / kRegexBytesPerStep);
  s.ctx.regex_bytes %= kRegexBytesPerStep;
  return steps;
}

// Whether `held` matches may take one more; records the bound that is passed
// otherwise.
bool room_for_match(Search& s, size_t held) {
  if (held < s.max_held) return true;
  if (s.max_held == s.limits.max_matches) {
    s.failure = SearchError{SearchError::Kind::TooManyMatches, s.limits.max_matches};
  } else {
    s.failure = SearchError{SearchError::Kind::TooMuchMatchStorage, s.limits.max_match_bytes};
  }
  return false;
}

// Scratch buffers keep their memory between calls, but one huge tree or
// pattern must not pin it for the thread's lifetime: a buffer far larger than
// the call needs is released first.
constexpr size_t kRetainedElements = size_t{1} << 16;

template <class T>
void reuse(std::vector<T>& buffer, size_t size) {
  if (buffer.capacity() > kRetainedElements && buffer.capacity() / 4 > size) {
    std::vector<T>().swap(buffer);
  }
  buffer.resize(size);
}

void prepare_block(const Search& s, const BasePattern& block, BlockState& b) {
  const size_t n_vars = block.n_vars;
  reuse(b.domains, n_vars * s.n_blocks);
  reuse(b.domain_ready, n_vars);
  std::fill(b.domain_ready.begin(), b.domain_ready.end(), 0);
  reuse(b.taken, s.n_blocks);
  reuse(b.assign, n_vars);
  reuse(b.counts, n_vars);
  reuse(b.order, 0);
  reuse(b.chosen, n_vars);
  reuse(b.solutions, 0);
}

// The word field that a single-value node test reads, or null for others.
Sym Word::*tested_field(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::Lemma:
      return &Word::lemma;
    case ConstraintKind::UPOS:
      return &Word::upos;
    case ConstraintKind::XPOS:
      return &Word::xpos;
    case ConstraintKind::Form:
      return &Word::form;
    case ConstraintKind::DepRel:
      return &Word::deprel;
    default:
      return nullptr;
  }
}

// Clears from `domain` the words that fail `constraint`. The members of an
// And narrow the set one after the other, so each later member is evaluated
// only on the words that passed the earlier ones, and a test of one column
// runs as a tight loop over the words instead of through the general node
// test. Recursion follows the nesting of And, a few levels at most.
// A test counts a step per word of the sentence, and a step per
// kRegexBytesPerStep bytes that its regular expressions read, after every 64
// words, so that one long sentence is stopped as soon as many short ones;
// once a limit ends the search, s.failure is set and `domain` holds nothing
// of use.
void narrow_domain(Search& s, const Constraint& constraint, uint64_t* domain) {
  if (constraint.kind == ConstraintKind::Any) return;
  if (constraint.kind == ConstraintKind::And) {
    for (const Constraint& member : constraint.members) {
      narrow_domain(s, member, domain);
      if (s.failure) return;
    }
    return;
  }
  const Word* words = s.tree.words.data();
  // `may_read_text`: whether `holds` may run a regular expression.
  auto keep_if = [&](bool may_read_text, auto&& holds) {
    for (size_t block = 0; block < s.n_blocks; ++block) {
      uint64_t bits = domain[block];
      uint64_t kept = bits;
      // Each word the block holds, whether or not an earlier member left it
      // to this test: counting those it tests costs more than it gives.
      int64_t steps = std::min<int64_t>(64, s.n_words - static_cast<int64_t>(block) * 64);
      while (bits != 0) {
        const uint32_t offset = static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        if (!holds(words[block * 64 + offset])) kept &= ~(uint64_t{1} << offset);
      }
      domain[block] = kept;
      if (may_read_text) steps += regex_steps(s);
      if (stop_now(s, steps)) return;
    }
  };
  Sym Word::*field = tested_field(constraint.kind);
  if (field == nullptr) {
    keep_if(true,
            [&](const Word& w) { return satisfies_var_constraint(s.ctx, s.tree, w, constraint); });
    return;
  }
  const ConstraintValue& value = constraint.value;
  const uint32_t literal =
      value.kind == ConstraintValue::Kind::Literal ? s.ctx.literals[value.slot].sym : 0;
  if (literal != 0) {
    keep_if(false, [&](const Word& w) { return (w.*field).id == literal; });
  } else {
    keep_if(true, [&](const Word& w) { return matches_constraint_value(s.ctx, w.*field, value); });
  }
}

void compute_domain(Search& s, const Constraint& constraint, uint64_t* domain) {
  std::fill(domain, domain + s.n_blocks, ~uint64_t{0});
  if (s.n_words % 64 != 0) domain[s.n_blocks - 1] = (uint64_t{1} << (s.n_words % 64)) - 1;
  narrow_domain(s, constraint, domain);
}

// The lowest position >= `from` that is in `domain` and not in `taken`.
uint32_t next_candidate(const uint64_t* domain, const uint64_t* taken, size_t n_blocks,
                        uint32_t from) {
  size_t block = from / 64;
  if (block >= n_blocks) return kNoCandidate;
  uint64_t bits = domain[block] & ~taken[block] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++block == n_blocks) return kNoCandidate;
    bits = domain[block] & ~taken[block];
  }
  return static_cast<uint32_t>(block * 64 + std::countr_zero(bits));
}

void set_bit(std::vector<uint64_t>& bits, uint32_t p) {
  bits[p / 64] |= uint64_t{1} << (p % 64);
}
void clear_bit(std::vector<uint64_t>& bits, uint32_t p) {
  bits[p / 64] &= ~(uint64_t{1} << (p % 64));
}

// The edges of `next_var` whose other end is bound (or is `next_var`
// itself), tested with `next_var` at `word_id`.
bool check_arc_consistency(Search& s, const BasePattern& block, const std::vector<uint32_t>& assign,
                           uint32_t next_var, uint32_t word_id) {
  for (const uint64_t e : block.out_edges[next_var]) {
    const uint64_t to = block.edge_ends[e].second;
    const uint32_t to_word = to == next_var ? word_id : assign[to];
    if (to_word == kUnbound) continue;
    if (!satisfies_arc_constraint(s.ctx, s.tree, word_id, to_word, block.edge_constraints[e])) {
      return false;
    }
  }
  for (const uint64_t e : block.in_edges[next_var]) {
    const uint64_t from = block.edge_ends[e].first;
    if (from == next_var) continue;  // a loop, tested with the out-edges
    const uint32_t from_word = assign[from];
    if (from_word == kUnbound) continue;
    if (!satisfies_arc_constraint(s.ctx, s.tree, from_word, word_id, block.edge_constraints[e])) {
      return false;
    }
  }
  return true;
}

// Binds b.order's variables to distinct free words, candidates in ascending
// position, and calls `visit(b.assign)` for every complete binding in that
// lexicographic order. Iterative: b.chosen is the explicit stack, one entry
// per variable. A scan for the next candidate counts a step per
// kScanWordsPerStep words it passes, since on a long sentence one binding may
// reject thousands of candidates. Returns false when `visit` returned false or
// a limit ended the search (stop), true once every solution was visited.
template <class Visit>
bool dfs(Search& s, const BasePattern& block, BlockState& b, Visit&& visit) {
  const size_t depth = b.order.size();
  if (depth == 0) return visit(b.assign);
  size_t level = 0;
  uint32_t from = 0;
  while (true) {
    if (stop_now(s)) return false;
    const uint32_t var = b.order[level];
    const uint64_t* domain = b.domains.data() + size_t{var} * s.n_blocks;
    uint32_t p = next_candidate(domain, b.taken.data(), s.n_blocks, from);
    while (p != kNoCandidate && !check_arc_consistency(s, block, b.assign, var, p)) {
      p = next_candidate(domain, b.taken.data(), s.n_blocks, p + 1);
    }
    // Checked at the next step: one scan passes over the sentence once.
    s.steps_to_check -= ((p == kNoCandidate ? s.n_words : p) - from) / kScanWordsPerStep;
    if (p != kNoCandidate) {
      b.assign[var] = p;
      if (level + 1 < depth) {
        set_bit(b.taken, p);
        b.chosen[level++] = p;
        from = 0;
        continue;
      }
      const bool go_on = visit(b.assign);
      b.assign[var] = kUnbound;
      if (!go_on) return false;
      from = p + 1;
      continue;
    }
    if (level == 0) return true;
    --level;
    const uint32_t q = b.chosen[level];
    b.assign[b.order[level]] = kUnbound;
    clear_bit(b.taken, q);
    from = q + 1;
  }
}

// Binds `block`'s variables that the MATCH block shares to their words in
// `match_assign`, in b.assign and b.taken; false when a node or edge test
// of theirs fails. Inlined: it runs once per solve of an EXCEPT or
// OPTIONAL block, for every MATCH solution.
[[gnu::always_inline]] inline bool bind_in_advance(Search& s, const BasePattern& block,
                                                   BlockState& b, const uint32_t* match_assign) {
  for (size_t i = 0; i < block.n_vars; ++i) {
    const uint64_t match_var = block.match_var_ids[i];
    if (match_var == kNoVar) continue;
    const uint32_t p = match_assign[match_var];
    if (!satisfies_var_constraint(s.ctx, s.tree, s.tree.words[p], block.var_constraints[i])) {
      return false;
    }
    b.assign[i] = p;
    set_bit(b.taken, p);
  }
  for (size_t e = 0; e < block.edge_constraints.size(); ++e) {
    const uint32_t from = b.assign[block.edge_ends[e].first];
    const uint32_t to = b.assign[block.edge_ends[e].second];
    if (from == kUnbound || to == kUnbound) continue;
    if (!satisfies_arc_constraint(s.ctx, s.tree, from, to, block.edge_constraints[e])) {
      return false;
    }
  }
  return true;
}

// Solves `block` with its variables that the MATCH block shares bound in
// advance to their words in `match_assign` (null for the MATCH block itself),
// calling `visit` for each solution in search order. Returns false when
// `visit` or a limit stopped the search.
template <class Visit>
bool solve_with_bindings(Search& s, const BasePattern& block, BlockState& b,
                         const uint32_t* match_assign, Visit&& visit) {
  const size_t n_vars = block.n_vars;
  std::fill(b.assign.begin(), b.assign.end(), kUnbound);
  std::fill(b.taken.begin(), b.taken.end(), 0);
  if (match_assign != nullptr) {
    const bool bound = bind_in_advance(s, block, b, match_assign);
    // A solve for a MATCH solution counts as a step with what its regexes
    // read, even one that ends here.
    if (stop_now(s, 1 + regex_steps(s))) return false;
    if (!bound) return true;
  }
  b.order.clear();
  for (uint32_t i = 0; i < n_vars; ++i) {
    if (b.assign[i] != kUnbound) continue;
    uint64_t* domain = b.domains.data() + i * s.n_blocks;
    if (!b.domain_ready[i]) {
      compute_domain(s, block.var_constraints[i], domain);
      if (s.failure) return false;
      b.domain_ready[i] = 1;
    }
    uint32_t count = 0;
    for (size_t k = 0; k < s.n_blocks; ++k)
      count += std::popcount(domain[k] & ~b.taken[k]);
    if (count == 0) return true;
    b.counts[i] = count;
    b.order.push_back(i);
  }
  std::sort(b.order.begin(), b.order.end(), [&b](uint32_t x, uint32_t y) {
    return b.counts[x] != b.counts[y] ? b.counts[x] < b.counts[y] : x < y;
  });
  return dfs(s, block, b, visit);
}

bool has_any_match(Search& s, const BasePattern& block, BlockState& b,
                   const uint32_t* match_assign) {
  bool found = false;
  solve_with_bindings(s, block, b, match_assign, [&found](const std::vector<uint32_t>&) {
    found = true;
    return false;
  });
  return found;
}

// Whether some EXCEPT block has a solution extending the MATCH solution.
// Meaningless once s.failure is set.
bool rejected_by_except(Search& s, const uint32_t* match_assign) {
  for (size_t k = 0; k < s.pattern.except_patterns.size(); ++k) {
    if (has_any_match(s, s.pattern.except_patterns[k], s.scratch.excepts[k], match_assign)) {
      return true;
    }
    if (s.failure) return false;
  }
  return false;
}

// Appends a match of the MATCH solution alone and returns its positions,
// which stay where they are until the next match is appended.
uint32_t* append_match(const Search& s, const std::vector<uint32_t>& match_assign, Found& out) {
  const size_t at = out.positions.size();
  out.positions.resize(at + s.pattern.result_names->size(), kUnbound);
  std::copy(match_assign.begin(), match_assign.end(), out.positions.begin() + at);
  ++out.count;
  return out.positions.data() + at;
}

// Appends one match per combination of the OPTIONAL blocks' solutions for
// this MATCH solution: every block's solutions taken in order, an earlier
// block varying slower, a block without solutions left out. A name that an
// earlier block (or the MATCH block) bound keeps its word. Stops with
// s.failure set when a limit ends the search.
void process_optionals(Search& s, const std::vector<uint32_t>& match_assign, Found& out) {
  const std::vector<BasePattern>& blocks = s.pattern.optional_patterns;
  std::vector<BlockState>& states = s.scratch.optionals;
  for (size_t k = 0; k < blocks.size(); ++k) {
    BlockState& b = states[k];
    b.solutions.clear();
    b.n_solutions = 0;
    // Every solution of a block gives at least one combination, so a block
    // with more solutions than the bound leaves room for has passed it
    // already; stopping there also bounds the solutions kept.
    solve_with_bindings(s, blocks[k], b, match_assign.data(),
                        [&](const std::vector<uint32_t>& solution) {
                          if (!room_for_match(s, out.count + b.n_solutions)) return false;
                          b.solutions.insert(b.solutions.end(), solution.begin(), solution.end());
                          ++b.n_solutions;
                          return true;
                        });
    if (s.failure) return;
  }
  std::vector<size_t>& combination = s.scratch.combination;
  combination.assign(blocks.size(), 0);
  while (true) {
    if (stop_now(s) || !room_for_match(s, out.count)) return;
    uint32_t* const positions = append_match(s, match_assign, out);
    for (size_t k = 0; k < blocks.size(); ++k) {
      if (states[k].n_solutions == 0) continue;
      const size_t n_vars = blocks[k].n_vars;
      // data(): a block without variables has one solution and no positions.
      const uint32_t* solution = states[k].solutions.data() + combination[k] * n_vars;
      for (size_t i = 0; i < n_vars; ++i) {
        uint32_t& slot = positions[blocks[k].result_var_ids[i]];
        if (slot == kUnbound) slot = solution[i];
      }
    }
    // The next combination: the last block varies fastest.
    size_t k = blocks.size();
    while (true) {
      if (k == 0) return;
      --k;
      if (states[k].n_solutions == 0) continue;
      if (++combination[k] < states[k].n_solutions) break;
      combination[k] = 0;
    }
  }
}

// Solves the MATCH block and walks its solutions in order, dropping those an
// EXCEPT block rejects. With `first_only`, stops at the first survivor and
// appends it unextended (when `out` is given); otherwise appends every
// survivor's OPTIONAL combinations to `out`. Returns whether any survived.
bool find_matches_impl(Search& s, bool first_only, Found* out) {
  Scratch& scratch = s.scratch;
  prepare_block(s, s.pattern.match_pattern, scratch.match);
  scratch.excepts.resize(s.pattern.except_patterns.size());
  for (size_t k = 0; k < scratch.excepts.size(); ++k)
    prepare_block(s, s.pattern.except_patterns[k], scratch.excepts[k]);
  scratch.optionals.resize(s.pattern.optional_patterns.size());
  for (size_t k = 0; k < scratch.optionals.size(); ++k)
    prepare_block(s, s.pattern.optional_patterns[k], scratch.optionals[k]);

  bool any = false;
  solve_with_bindings(s, s.pattern.match_pattern, scratch.match, nullptr,
                      [&](const std::vector<uint32_t>& match_assign) {
                        const bool rejected = rejected_by_except(s, match_assign.data());
                        if (s.failure) return false;
                        if (rejected) return true;
                        any = true;
                        if (first_only) {
                          if (out != nullptr) append_match(s, match_assign, *out);
                          return false;
                        }
                        process_optionals(s, match_assign, *out);
                        return !s.failure;
                      });
  return any;
}

}  // namespace

namespace search_detail {

struct MatchSetAccess {
  // The matches of `found` in one new block, with the tree and the names.
  static std::vector<Match> make(SharedTree tree,
                                 const std::shared_ptr<const std::vector<std::string>>& names,
                                 const Found& found) {
    std::vector<Match> matches;
    matches.reserve(found.count);
    const size_t bytes = sizeof(MatchSet) + found.positions.size() * sizeof(uint32_t);
    static_assert(alignof(MatchSet) % alignof(uint32_t) == 0 && sizeof(MatchSet) % 8 == 0);
    std::byte* const block = static_cast<std::byte*>(allocate_tree_memory(bytes));
    // Each match holds its reference from the start.
    auto* const set = ::new (block) MatchSet{{found.count}, std::move(tree), names, names->size()};
    if (!found.positions.empty()) {
      std::memcpy(block + sizeof(MatchSet), found.positions.data(),
                  found.positions.size() * sizeof(uint32_t));
    }
    for (size_t i = 0; i < found.count; ++i)
      matches.push_back(Match(set, i));
    return matches;
  }
};

}  // namespace search_detail

namespace {

// The matches of find_matches_impl on `tree` within `limits`. `share()` gives
// the tree they share; it is called only when there is a match.
template <class Share>
Result<std::vector<Match>, SearchError> collect_matches(const Tree& tree, const Pattern& pattern,
                                                        bool first_only, const SearchLimits& limits,
                                                        Share&& share) {
  CallState state(pattern, tree.string_pool);
  Found& found = state.scratch().found;
  reuse(found.positions, 0);
  found.count = 0;
  {
    Search s = make_search(tree, pattern, limits, state);
    find_matches_impl(s, first_only, &found);
    if (s.failure) return unexpected(*s.failure);
  }
  if (found.count == 0) return std::vector<Match>();
  return search_detail::MatchSetAccess::make(share(), pattern.result_names, found);
}

// The same for a tree that the matches then own.
Result<std::vector<Match>, SearchError> collect_matches(Tree&& tree, const Pattern& pattern,
                                                        bool first_only,
                                                        const SearchLimits& limits) {
  return collect_matches(tree, pattern, first_only, limits,
                         [&tree] { return share_tree(std::move(tree)); });
}

// Without limits nothing can end a search early.
std::vector<Match> unlimited(Result<std::vector<Match>, SearchError> matches) {
  return std::move(matches).value();
}

std::string mib_or_bytes(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

void Match::release(search_detail::MatchSet* set) noexcept {
  if (!drop_reference(set->refs)) return;
  set->~MatchSet();
  free_tree_memory(set);
}

std::string to_string(const SearchError& error) {
  switch (error.kind) {
    case SearchError::Kind::TooManyMatches:
      return "more than " + std::to_string(error.bound) + " matches in one tree";
    case SearchError::Kind::TooMuchMatchStorage:
      return "more than " + mib_or_bytes(error.bound) + " of matches in one tree";
    case SearchError::Kind::Stopped:
      return "search stopped";
    case SearchError::Kind::DeadlinePassed:
      return "search deadline passed";
  }
  return "";
}

size_t match_storage_bytes(const Pattern& pattern) {
  return sizeof(Match) + pattern.result_names->size() * sizeof(uint32_t);
}

std::vector<Match> find_matches_impl(Tree tree, const Pattern& pattern, bool first_only) {
  return unlimited(collect_matches(std::move(tree), pattern, first_only, kNoLimits));
}

std::vector<Match> find_all_matches(Tree tree, const Pattern& pattern) {
  return unlimited(collect_matches(std::move(tree), pattern, false, kNoLimits));
}

std::vector<Match> search_tree(Tree tree, const Pattern& pattern) {
  return unlimited(collect_matches(std::move(tree), pattern, false, kNoLimits));
}

Result<std::vector<Match>, SearchError> search_tree(Tree tree, const Pattern& pattern,
                                                    const SearchLimits& limits) {
  return collect_matches(std::move(tree), pattern, false, limits);
}

Result<std::vector<Match>, SearchError> search_tree(const SharedTree& tree, const Pattern& pattern,
                                                    const SearchLimits& limits) {
  return collect_matches(*tree, pattern, false, limits, [&tree] { return tree; });
}

TreesSearched search_trees(std::span<const SharedTree> trees, const Pattern& pattern,
                           const SearchLimits& limits, std::vector<Match>& out) {
  TreesSearched searched;
  for (const SharedTree& tree : trees) {
    if (searched.count > 0) searched.failure = ended_by_limits(limits);
    if (searched.failure) return searched;
    Result<std::vector<Match>, SearchError> matches = search_tree(tree, pattern, limits);
    if (!matches.ok()) {
      searched.failure = matches.error();
      return searched;
    }
    if (out.empty()) {
      out = std::move(matches).value();
    } else {
      out.insert(out.end(), std::make_move_iterator(matches->begin()),
                 std::make_move_iterator(matches->end()));
    }
    ++searched.count;
  }
  return searched;
}

bool tree_matches(const Tree& tree, const Pattern& pattern) {
  CallState state(pattern, tree.string_pool);
  Search s = make_search(tree, pattern, kNoLimits, state);
  return find_matches_impl(s, true, nullptr);
}

Result<bool, SearchError> tree_matches(const Tree& tree, const Pattern& pattern,
                                       const SearchLimits& limits) {
  CallState state(pattern, tree.string_pool);
  Search s = make_search(tree, pattern, limits, state);
  const bool any = find_matches_impl(s, true, nullptr);
  if (s.failure) return unexpected(*s.failure);
  return any;
}

}  // namespace quorindale
