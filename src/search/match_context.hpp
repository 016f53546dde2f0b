// Node and edge tests of the matcher, evaluated through per-thread caches.
//
// A MatchContext holds what the matcher has learnt about one Pattern's
// literal texts and regular expressions in one BytestringPool:
// - each literal text (values, FEATS/MISC keys, labels) is the Sym that the
//   pool gave it, or "absent while the pool held N strings": every Sym <= N
//   then names another string, and only a larger Sym triggers a new lookup;
// - each regular expression's answer for every Sym it has tested, so that it
//   runs at most once per distinct string of the pool; the UTF-8 validity of
//   each such string is kept beside them.
// These answers never go stale: a pool only grows and never changes a Sym.
//
// Thread safety: a MatchContext belongs to the thread that acquired it and is
// NOT thread-safe. acquire_context hands out contexts from a small per-thread
// cache keyed by (Pattern::uid, BytestringPool::uid), so threads share no
// matcher state and the hot path takes no lock; only a literal lookup after
// the pool has grown takes the pool's mutex (BytestringPool::find).
//
// Memory: a context holds one small record per literal slot and, per regular
// expression, one byte per string of the pool that it has tested; the UTF-8
// record is one byte per string as well. A thread keeps at most
// kContextsPerThread contexts and drops the least recently used beyond that.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "query/pattern.hpp"
#include "text/bytes.hpp"
#include "treebank/tree.hpp"

namespace quorindale {

inline constexpr size_t kContextsPerThread = 4;

// What a context knows about one literal slot.
struct LiteralState {
  // The literal's Sym in the pool, or 0 while it has not been found.
  uint32_t sym = 0;
  // When sym is 0: the pool held this many strings when a lookup found the
  // literal absent, so no Sym up to this value names it.
  uint32_t absent_upto = 0;
};

// A cached answer of a regular expression or of the UTF-8 check for one Sym.
enum class CachedAnswer : uint8_t { Unknown, No, Yes };

struct MatchContext {
  uint64_t pattern_uid = 0;
  uint64_t pool_uid = 0;
  // The pool of the call in progress; set by acquire_context. The caller keeps
  // it alive for as long as it uses the context.
  const BytestringPool* pool = nullptr;
  // By literal slot (Pattern::n_literal_slots entries).
  std::vector<LiteralState> literals;
  // By regex slot, then by Sym; grows on demand.
  std::vector<std::vector<CachedAnswer>> regex_answers;
  // By Sym: whether the string is valid UTF-8; grows on demand.
  std::vector<CachedAnswer> utf8_answers;
  // The bytes of text that regular expressions have read (those of each
  // string they tested) since the matcher last took them away: a regex over
  // a long string costs far more than a Sym compare, and the matcher counts
  // its node tests by what they cost.
  uint64_t regex_bytes = 0;
  // For the per-thread eviction order.
  uint64_t last_use = 0;
};

// The calling thread's context for `pattern` on `pool`, created (possibly
// dropping the thread's least recently used context) when it has none.
// REQUIRES: `pattern` was made by make_pattern (so its uid and slots are set).
// The reference stays valid until the thread's next acquire_context call;
// `pool` must outlive every use of it.
MatchContext& acquire_context(const Pattern& pattern, const BytestringPool& pool);

// A context of the caller's own, outside the thread's cache: for a search
// that runs inside another on the same thread (from that one's poll), which
// must not drop the context the other is using.
// REQUIRES: as acquire_context; `pool` must outlive every use of it.
std::unique_ptr<MatchContext> make_context(const Pattern& pattern, const BytestringPool& pool);

// Out of line: the answer is not cached yet.
bool literal_lookup(MatchContext& ctx, Sym sym, std::string_view text, uint32_t slot);
bool regex_lookup(MatchContext& ctx, Sym sym, const ConstraintValue& value);

// Exact byte equality of the string of `sym` with a literal text of the
// context's pattern. REQUIRES: `sym` was issued by the context's pool.
inline bool literal_equals(MatchContext& ctx, Sym sym, std::string_view text, uint32_t slot) {
  const LiteralState state = ctx.literals[slot];
  if (state.sym != 0) return sym.id == state.sym;
  if (sym.id <= state.absent_upto) return false;
  return literal_lookup(ctx, sym, text, slot);
}
inline bool matches_literal(MatchContext& ctx, Sym sym, const LiteralText& literal) {
  return literal_equals(ctx, sym, literal.text, literal.slot);
}

// The value test: exact bytes for a literal; for a regular expression, false
// on bytes that are not valid UTF-8, otherwise whether the compiled expression
// finds a match in the text (it carries its own anchoring).
// REQUIRES: `sym` was issued by the context's pool; `value` belongs to the
// context's pattern.
inline bool matches_constraint_value(MatchContext& ctx, Sym sym, const ConstraintValue& value) {
  if (value.kind == ConstraintValue::Kind::Literal) {
    return literal_equals(ctx, sym, value.text, value.slot);
  }
  const std::vector<CachedAnswer>& answers = ctx.regex_answers[value.slot];
  if (sym.id < answers.size() && answers[sym.id] != CachedAnswer::Unknown) {
    return answers[sym.id] == CachedAnswer::Yes;
  }
  return regex_lookup(ctx, sym, value);
}

// The node test of `constraint` on `word`. Recursion follows the nesting of
// And and Not, which the query grammar keeps to a few levels.
// REQUIRES: `word` belongs to `tree`, whose pool is the context's.
bool satisfies_var_constraint(MatchContext& ctx, const Tree& tree, const Word& word,
                              const Constraint& constraint);

// The edge test from the word at `from_word_id` to the word at `to_word_id`.
// REQUIRES: both are positions of `tree`, whose pool is the context's.
inline bool satisfies_arc_constraint(MatchContext& ctx, const Tree& tree, uint32_t from_word_id,
                                     uint32_t to_word_id, const EdgeConstraint& edge) {
  bool holds = false;
  switch (edge.relation) {
    case RelationType::Child: {
      // A word's head names exactly the word whose children list holds it.
      const Word& to = tree.words[to_word_id];
      holds =
          to.head == from_word_id && (!edge.label || matches_literal(ctx, to.deprel, *edge.label));
      break;
    }
    case RelationType::Precedes:
      holds = from_word_id < to_word_id;
      break;
    case RelationType::ImmediatelyPrecedes:
      holds = uint64_t{to_word_id} == uint64_t{from_word_id} + 1;
      break;
  }
  return holds != edge.negated;
}

}  // namespace quorindale
