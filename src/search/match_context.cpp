/*
 * Implements the slower halves of the matcher's node tests and the per-thread store of match
 * contexts. acquire_context looks up the calling thread's few contexts by pattern and pool uid,
 * replacing the least recently used one when none fits. make_context builds a context outside that
 * store. literal_lookup and regex_lookup run only when the inline tests in the header find no
 * cached answer; they ask the pool and record the result, so later tests read the context instead.
 * satisfies_var_constraint is the general node test, which reaches these lookups through the
 * inline helpers.
 */
#include "search/match_context.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "process/per_thread.hpp"
#include "text/utf8.hpp"

namespace quorindale {
namespace {

// A thread's contexts (per_thread: not a thread_local object, whose first
// use could end the process when memory is short).
struct ContextCache {
  // A null slot has never held a context; slots fill in order before any is replaced.
  std::array<std::unique_ptr<MatchContext>, kContextsPerThread> contexts;
  // Advances on every acquire_context call and stamps last_use, so the smallest stamp marks the
  // least recently used context.
  uint64_t clock = 0;
};

// Sized for the pool as it is now, and at least doubled, so that a pool that
// grows tree by tree costs amortised constant work per new string.
template <class T>
void grow_to_cover(std::vector<T>& answers, uint32_t sym, const BytestringPool& pool) {
  // For sym 300 in a pool of 1000 strings with 256 answers held, wanted is max(301, 1001, 512,
  // 256) = 1001; existing answers are kept and new entries start Unknown.
  const size_t wanted =
      std::max<size_t>({size_t{sym} + 1, size_t{pool.size()} + 1, answers.size() * 2, size_t{256}});
  answers.resize(wanted, T::Unknown);
}

}  // namespace

MatchContext& acquire_context(const Pattern& pattern, const BytestringPool& pool) {
  ContextCache& cache = per_thread<ContextCache>();
  ++cache.clock;
  for (std::unique_ptr<MatchContext>& slot : cache.contexts) {
    // Both ids must agree: Sym numbers from one pool say nothing about another pool, even for the
    // same pattern.
    if (slot && slot->pattern_uid == pattern.uid && slot->pool_uid == pool.uid()) {
      slot->last_use = cache.clock;
      slot->pool = &pool;
      return *slot;
    }
  }
  // An empty slot, else the least recently used context.
  std::unique_ptr<MatchContext>* victim = &cache.contexts[0];
  for (std::unique_ptr<MatchContext>& slot : cache.contexts) {
    if (!slot) {
      victim = &slot;
      break;
    }
    // Reached only while every slot passed so far is filled, so victim never points at an empty
    // slot here.
    if (slot->last_use < (*victim)->last_use) victim = &slot;
  }
  std::unique_ptr<MatchContext> ctx = make_context(pattern, pool);
  ctx->last_use = cache.clock;
  *victim = std::move(ctx);
  return **victim;
}

std::unique_ptr<MatchContext> make_context(const Pattern& pattern, const BytestringPool& pool) {
  auto ctx = std::make_unique<MatchContext>();
  ctx->pattern_uid = pattern.uid;
  ctx->pool_uid = pool.uid();
  ctx->pool = &pool;
  // Each state starts with sym 0 and absent_upto 0, so the first test of every literal performs a
  // lookup.
  ctx->literals.resize(pattern.n_literal_slots);
  ctx->regex_answers.resize(pattern.n_regex_slots);
  return ctx;
}

bool literal_lookup(MatchContext& ctx, Sym sym, std::string_view text, uint32_t slot) {
  // The size is read before the lookup: a string the writer interns meanwhile
  // gets a Sym above it, so "absent" stays true for every Sym up to it.
  const uint32_t size_before = ctx.pool->size();
  const std::optional<Sym> found = ctx.pool->find(text);
  LiteralState& state = ctx.literals[slot];
  if (found) {
    // Later tests compare Sym ids in literal_equals without touching the pool.
    state.sym = found->id;
    return sym == *found;
  }
  // With 500 strings in the pool, later tests of Syms up to 500 return false at once; only Sym 501
  // or above looks again.
  state.absent_upto = size_before;
  return false;
}

bool regex_lookup(MatchContext& ctx, Sym sym, const ConstraintValue& value) {
  const std::string_view text = ctx.pool->resolve(sym);
  // Counted before the UTF-8 check, so rejected text still adds to the searcher's step count.
  ctx.regex_bytes += text.size();
  if (sym.id >= ctx.utf8_answers.size()) grow_to_cover(ctx.utf8_answers, sym.id, *ctx.pool);
  CachedAnswer& valid = ctx.utf8_answers[sym.id];
  if (valid == CachedAnswer::Unknown) {
    valid = check_utf8(text) ? CachedAnswer::No : CachedAnswer::Yes;
  }
  const bool matched = valid == CachedAnswer::Yes &&
                       value.compiled->Match(re2::StringPiece(text.data(), text.size()), 0,
                                             text.size(), re2::RE2::UNANCHORED, nullptr, 0);
  std::vector<CachedAnswer>& answers = ctx.regex_answers[value.slot];
  if (sym.id >= answers.size()) grow_to_cover(answers, sym.id, *ctx.pool);
  answers[sym.id] = matched ? CachedAnswer::Yes : CachedAnswer::No;
  return matched;
}

bool satisfies_var_constraint(MatchContext& ctx, const Tree& tree, const Word& word,
                              const Constraint& constraint) {
  const Constraint* c = &constraint;
  bool invert = false;
  // Nested Nots are peeled without recursion; two of them cancel out.
  while (c->kind == ConstraintKind::Not) {
    invert = !invert;
    c = &c->members[0];
  }
  bool holds = false;
  switch (c->kind) {
    case ConstraintKind::Any:
      holds = true;
      break;
    case ConstraintKind::Lemma:
      holds = matches_constraint_value(ctx, word.lemma, c->value);
      break;
    case ConstraintKind::UPOS:
      holds = matches_constraint_value(ctx, word.upos, c->value);
      break;
    case ConstraintKind::XPOS:
      holds = matches_constraint_value(ctx, word.xpos, c->value);
      break;
    case ConstraintKind::Form:
      holds = matches_constraint_value(ctx, word.form, c->value);
      break;
    case ConstraintKind::DepRel:
      holds = matches_constraint_value(ctx, word.deprel, c->value);
      break;
    case ConstraintKind::Feature:
    case ConstraintKind::Misc: {
      // Any one pair whose key and value both match is enough.
      const std::span<const SymPair> pairs =
          c->kind == ConstraintKind::Feature ? word.feats(tree) : word.misc(tree);
      for (const SymPair& pair : pairs) {
        if (matches_literal(ctx, pair.key, c->key) &&
            matches_constraint_value(ctx, pair.value, c->value)) {
          holds = true;
          break;
        }
      }
      break;
    }
    case ConstraintKind::And:
      holds = true;
      // Stops at the first failing member; an And without members holds.
      for (const Constraint& member : c->members) {
        if (!satisfies_var_constraint(ctx, tree, word, member)) {
          holds = false;
          break;
        }
      }
      break;
    case ConstraintKind::Not:  // stripped above
      break;
    case ConstraintKind::IsChild:
      // Without a label, any word that has a head passes.
      holds = word.has_head() && (!c->label || matches_literal(ctx, word.deprel, *c->label));
      break;
    case ConstraintKind::HasChild:
      if (!c->label) {
        holds = word.children_begin != word.children_end;
      } else {
        for (const uint32_t child : word.children_ids(tree)) {
          if (matches_literal(ctx, tree.words[child].deprel, *c->label)) {
            holds = true;
            break;
          }
        }
      }
      break;
  }
  // For example, Not(Not(Lemma)) leaves invert false and returns the Lemma test unchanged.
  return holds != invert;
}

}  // namespace quorindale
