/*
 * Tests the tree matcher. search_tree returns every Match of a Pattern, made of one MATCH block,
 * EXCEPT blocks and OPTIONAL blocks, in a Tree; tree_matches gives the yes/no answer;
 * find_matches_impl with first_only gives the first surviving MATCH solution unextended;
 * search_trees appends matches over many shared trees. Trees built from WordSpec lists are checked
 * against exact rendered answers, and a plain recursive solver that copies its state for each
 * candidate is compared on random and real trees. Other tests cover matches that share one block
 * across threads, per-thread caches over changing pools and patterns, limits on counts, bytes, a
 * stop flag, a deadline and a poll, and deep patterns on small stacks.
 */
#include "search/searcher.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pattern_builders.hpp"
#include "plain_match.hpp"
#include "query/compiler.hpp"
#include "search/match_context.hpp"
#include "treebank/conllu.hpp"

namespace quorindale {
namespace {

// ---------------------------------------------------------------------------
// Fixtures

struct WordSpec {
  std::string form;
  std::string upos;
  // A 0-based position of another word of the same tree; a word may name itself, which the
  // loop-edge cases use.
  uint32_t head;  // kNoHead for none
  std::string deprel = "dep";
  // Each pair is interned into the tree's pool and stored in the tree's pair list; the word keeps
  // only the range it occupies there.
  std::vector<std::pair<std::string, std::string>> feats = {};
  std::string xpos = "_";
  std::vector<std::pair<std::string, std::string>> misc = {};
};

// A caller that passes one pool to several trees gets the same Sym for the same string in all of
// them; the default argument makes a fresh pool for each call.
Tree make_tree(const std::vector<WordSpec>& specs, const BytestringPool& pool = BytestringPool()) {
  TreeBuilder tree = TreeBuilder::with_metadata(pool, std::nullopt, Metadata());
  // Word i is given the ids i and i + 1.
  uint64_t id = 0;
  auto add_pairs = [&tree](const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Returns the half-open range [begin, end) of the pairs just appended: with three pairs
    // already stored, a word with two feats gets (3, 5).
    const uint32_t begin = static_cast<uint32_t>(tree.pairs.size());
    for (const auto& [k, v] : pairs) {
      tree.pairs.push_back(
          {*tree.string_pool.get_or_intern(k), *tree.string_pool.get_or_intern(v)});
    }
    return std::make_pair(begin, static_cast<uint32_t>(tree.pairs.size()));
  };
  for (const WordSpec& s : specs) {
    const auto feats = add_pairs(s.feats);
    // Feats are appended before misc, so a word's two ranges are adjacent and never overlap.
    const auto misc = add_pairs(s.misc);
    EXPECT_TRUE(
        tree.add_word(id, id + 1, s.form, s.form, s.upos, s.xpos, feats, s.head, s.deprel, misc));
    ++id;
  }
  // compile_tree gives a value only when it reports a problem, so an empty optional means the tree
  // was accepted.
  EXPECT_FALSE(tree.compile_tree().has_value());
  return tree.take_sentence();
}

// She saw the dog barking
const std::vector<WordSpec> kSentence = {
    {"She", "PRON", 1, "nsubj", {{"Number", "Sing"}}},
    {"saw", "VERB", kNoHead, "root"},
    {"the", "DET", 3, "det"},
    {"dog", "NOUN", 1, "obj", {{"Number", "Sing"}}},
    {"barking", "VERB", 3, "acl"},
};

// Compiles with RE2 directly, wrapped in ^(?:...)$, so the test regex must match the whole value.
// The written text is kept with the compiled object, which is shared.
ConstraintValue re(std::string text) {
  auto compiled = std::make_shared<const re2::RE2>("^(?:" + text + ")$");
  EXPECT_TRUE(compiled->ok()) << text;
  return ConstraintValue::Regex(std::move(text), std::move(compiled));
}

// A negated edge: the pattern holds when no arc of this kind links the two words.
EdgeConstraint not_edge(std::string from, std::string to, std::optional<std::string> label = {}) {
  return edge(std::move(from), std::move(to), std::move(label), true);
}
EdgeConstraint precedes(std::string from, std::string to) {
  return edge(std::move(from), std::move(to), {}, false, RelationType::Precedes);
}
EdgeConstraint right_before(std::string from, std::string to) {
  return edge(std::move(from), std::move(to), {}, false, RelationType::ImmediatelyPrecedes);
}

// Variables and edge constraints of one block, in the order given; a variable's index in `vars` is
// its variable number.
BasePattern block(std::vector<PatternVar> vars, std::vector<EdgeConstraint> edges = {}) {
  return BasePattern::with_constraints(std::move(vars), std::move(edges));
}

Pattern pattern(BasePattern match, std::vector<BasePattern> excepts = {},
                std::vector<BasePattern> optionals = {}) {
  return make_pattern(std::move(match), std::move(excepts), std::move(optionals));
}

// Copies the positions so that tests can compare them as a vector.
std::vector<uint32_t> positions_of(const Match& m) {
  return {m.positions().begin(), m.positions().end()};
}

// Writes the bound variables in the order of the result names, e.g. "{A=1,B=3}"; a match with no
// variables gives "{}".
std::string render(const Match& m) {
  std::string out = "{";
  const std::span<const uint32_t> positions = m.positions();
  for (size_t i = 0; i < positions.size(); ++i) {
    // OPTIONAL variables left without a solution hold kUnbound and are left out.
    if (positions[i] == kUnbound) continue;
    // A size above 1 means something already follows the opening brace, so a comma is needed.
    if (out.size() > 1) out += ",";
    out += m.names()[i] + "=" + std::to_string(positions[i]);
  }
  return out + "}";
}

// Matches are joined with " | ". No match at all gives "", which the tables use for "no match",
// unlike "{}", which is one match that binds nothing.
std::string render(const std::vector<Match>& matches) {
  std::string out;
  for (const Match& m : matches) {
    if (!out.empty()) out += " | ";
    out += render(m);
  }
  return out;
}

// Forms "w0", "w1" and so on, without heads, so only the UPOS tags tell the words apart.
std::vector<WordSpec> plain_words(std::vector<std::string> upos) {
  std::vector<WordSpec> words;
  for (size_t i = 0; i < upos.size(); ++i)
    words.push_back({"w" + std::to_string(i), upos[i], kNoHead});
  return words;
}

// ---------------------------------------------------------------------------
// Behaviour tables

struct Case {
  // Shown by SCOPED_TRACE when a check of the case fails.
  std::string name;
  std::vector<WordSpec> words;
  Pattern pattern;
  // The rendered matches in the order search_tree must give them.
  std::string expected;
};

// The expected strings also fix the order of the matches. The variable with the fewest candidates
// binds first, a tie goes to the lower variable number, and each variable takes its candidates in
// word order.
std::vector<Case> node_and_edge_cases() {
  const Constraint any = Constraint::Any();
  std::vector<Case> cases;
  // An empty MATCH block has exactly one solution, the empty one, even on a tree without words.
  cases.push_back({"empty MATCH block", kSentence, pattern(block({})), "{}"});
  cases.push_back({"empty MATCH block on an empty tree", {}, pattern(block({})), "{}"});
  cases.push_back({"one free variable", plain_words({"X", "X", "X"}), pattern(block({{"X", any}})),
                   "{X=0} | {X=1} | {X=2}"});
  cases.push_back({"one free variable on an empty tree", {}, pattern(block({{"X", any}})), ""});
  // Variables of one block never share a word, so three words give 3 × 2 = 6 ordered pairs.
  cases.push_back({"two free variables bind distinct words", plain_words({"X", "X", "X"}),
                   pattern(block({{"A", any}, {"B", any}})),
                   "{A=0,B=1} | {A=0,B=2} | {A=1,B=0} | {A=1,B=2} | {A=2,B=0} | {A=2,B=1}"});
  // B has one candidate and binds first to word 2, leaving A the words 0 and 1.
  cases.push_back({"fewest candidates bind first", plain_words({"X", "X", "VERB"}),
                   pattern(block({{"A", any}, {"B", Constraint::UPOS(re("VERB"))}})),
                   "{A=0,B=2} | {A=1,B=2}"});
  // Both variables have two candidates; B is variable 0, so it varies slowest, and render still
  // writes B before A.
  cases.push_back(
      {"a tie goes to the lower variable number", plain_words({"N", "V", "N", "V"}),
       pattern(block({{"B", Constraint::UPOS(lit("V"))}, {"A", Constraint::UPOS(lit("N"))}})),
       "{B=1,A=0} | {B=1,A=2} | {B=3,A=0} | {B=3,A=2}"});
  cases.push_back({"no candidate, no match", kSentence,
                   pattern(block({{"X", any}, {"Y", Constraint::UPOS(lit("ADJ"))}})), ""});
  // The negation also holds for word 2, which has no Number key at all.
  cases.push_back(
      {"negated regex on a feature, present or absent",
       {{"a", "X", kNoHead, "dep", {{"Number", "Sing"}}},
        {"b", "X", kNoHead, "dep", {{"Number", "Plur"}}},
        {"c", "X", kNoHead, "dep", {{"Gender", "Sing"}}}},
       pattern(block({{"X", Constraint::Not(Constraint::Feature("Number", re("Sing")))}})),
       "{X=1} | {X=2}"});
  // A word with the key twice passes if any one of its values does.
  cases.push_back({"a repeated key matches through either value",
                   {{"a", "X", kNoHead, "dep", {{"Number", "Sing"}, {"Number", "Plur"}}},
                    {"b", "X", kNoHead, "dep", {{"Number", "Sing"}}}},
                   pattern(block({{"X", Constraint::Feature("Number", lit("Plur"))}})),
                   "{X=0}"});
  // Misc tests look only at the misc pairs; word 0 has the same pair among its feats and fails.
  cases.push_back({"misc pairs, not feats",
                   {{"a", "X", kNoHead, "dep", {{"SpaceAfter", "No"}}},
                    {"b", "X", kNoHead, "dep", {}, "_", {{"SpaceAfter", "No"}}}},
                   pattern(block({{"X", Constraint::Misc("SpaceAfter", lit("No"))}})),
                   "{X=1}"});
  const std::vector<WordSpec> subtyped = {{"a", "X", kNoHead, "nsubj"},
                                          {"b", "X", kNoHead, "nsubj:pass"},
                                          {"c", "X", kNoHead, "NSUBJ"}};
  cases.push_back({"a literal is exact and case-sensitive", subtyped,
                   pattern(block({{"X", Constraint::DepRel(lit("nsubj"))}})), "{X=0}"});
  // The regex is anchored by re(), so "nsubj.*" takes the subtype but not the upper-case "NSUBJ".
  cases.push_back({"a regex covers the subtype", subtyped,
                   pattern(block({{"X", Constraint::DepRel(re("nsubj.*"))}})), "{X=0} | {X=1}"});
  // Per the two cases below, only the forms at 0 and 4 are valid UTF-8.
  const std::vector<WordSpec> broken = {
      {"ok", "X", kNoHead},          {"\xff", "X", kNoHead},
      {"\xc0\xaf", "X", kNoHead},    {"\xed\xa0\x80", "X", kNoHead},
      {"caf\xc3\xa9", "X", kNoHead}, {"\xf4\x90\x80\x80", "X", kNoHead},
      {"caf\xc3", "X", kNoHead}};
  // ".*" would accept any text, so the words it rejects here are rejected for their bytes alone.
  cases.push_back({"a regex never matches bytes that are not UTF-8", broken,
                   pattern(block({{"X", Constraint::Form(re(".*"))}})), "{X=0} | {X=4}"});
  // Not is the exact complement of its test, so every word the regex refused is taken.
  cases.push_back({"and its negation always does", broken,
                   pattern(block({{"X", Constraint::Not(Constraint::Form(re(".*")))}})),
                   "{X=1} | {X=2} | {X=3} | {X=5} | {X=6}"});
  // Literals compare bytes and need no decoding.
  cases.push_back({"a literal still compares such bytes", broken,
                   pattern(block({{"X", Constraint::Form(lit("\xff"))}})), "{X=1}"});
  // The "_" in the column is compared as the one-character text, not as an empty value.
  cases.push_back({"an underscore column is the text _",
                   {{"a", "X", kNoHead, "dep", {}, "_"}, {"b", "X", kNoHead, "dep", {}, "NN"}},
                   pattern(block({{"X", Constraint::XPOS(lit("_"))}})),
                   "{X=0}"});
  cases.push_back(
      {"double negation cancels", kSentence,
       pattern(block({{"X", Constraint::Not(Constraint::Not(Constraint::UPOS(lit("NOUN"))))}})),
       "{X=3}"});
  // And with no members holds on every word.
  cases.push_back({"an empty And holds", plain_words({"X", "Y"}),
                   pattern(block({{"X", Constraint::And({})}})), "{X=0} | {X=1}"});
  cases.push_back({"And fails at any member", kSentence,
                   pattern(block({{"X", Constraint::And({Constraint::UPOS(lit("VERB")),
                                                         Constraint::DepRel(lit("acl"))})}})),
                   "{X=4}"});
  // edge(A, B, label) holds when A heads B with that relation: only saw (1) heads dog (3) as obj.
  cases.push_back({"labelled edge", kSentence,
                   pattern(block({{"A", any}, {"B", any}}, {edge("A", "B", "obj")})), "{A=1,B=3}"});
  // The edge's bound end is its head side here, so the search must also work from a dependent
  // toward its head.
  cases.push_back(
      {"unlabelled edge, both directions of the search", kSentence,
       pattern(block({{"A", Constraint::Form(lit("dog"))}, {"B", any}}, {edge("B", "A")})),
       "{A=3,B=1}"});
  // B ranges over every word but A's; only dog, the obj dependent, is left out, while She, which
  // saw heads as nsubj, stays.
  cases.push_back({"negated labelled edge", kSentence,
                   pattern(block({{"A", Constraint::Form(lit("saw"))}, {"B", any}},
                                 {not_edge("A", "B", "obj")})),
                   "{A=1,B=0} | {A=1,B=2} | {A=1,B=4}"});
  // A negated labelled edge fails only for that label, so an nsubj arc does not stop it.
  cases.push_back(
      {"negated edge on a child with another label", kSentence,
       pattern(block({{"A", Constraint::Form(lit("saw"))}, {"B", Constraint::Form(lit("She"))}},
                     {not_edge("A", "B", "obj")})),
       "{A=1,B=0}"});
  cases.push_back(
      {"immediately precedes", kSentence,
       pattern(block({{"A", Constraint::Form(lit("the"))}, {"B", any}}, {right_before("A", "B")})),
       "{A=2,B=3}"});
  cases.push_back(
      {"precedes", kSentence,
       pattern(block({{"A", Constraint::Form(lit("the"))}, {"B", any}}, {precedes("A", "B")})),
       "{A=2,B=3} | {A=2,B=4}"});
  // Precedence is strict, so a variable that precedes itself has no solution.
  cases.push_back({"a word never precedes itself", kSentence,
                   pattern(block({{"A", any}}, {precedes("A", "A")})), ""});
  cases.push_back(
      {"nor immediately", kSentence, pattern(block({{"A", any}}, {right_before("A", "A")})), ""});
  // Words 0 and 1 have word 1 as head, so word 1 heads itself.
  const std::vector<WordSpec> self_loop = {{"a", "X", 1}, {"b", "X", 1}, {"c", "X", kNoHead}};
  // A loop edge holds only on a word that is among its own dependents: word 1.
  cases.push_back({"a loop edge needs a word among its own dependents", self_loop,
                   pattern(block({{"A", any}}, {edge("A", "A")})), "{A=1}"});
  // The negated loop holds on each word that does not head itself.
  cases.push_back({"a negated loop holds for every other word", self_loop,
                   pattern(block({{"A", any}}, {not_edge("A", "A")})), "{A=0} | {A=2}"});
  cases.push_back(
      {"two edges between bound variables", kSentence,
       pattern(block({{"V", Constraint::UPOS(lit("VERB"))}, {"S", any}, {"O", any}},
                     {edge("V", "S", "nsubj"), edge("V", "O", "obj"), precedes("S", "O")})),
       "{V=1,S=0,O=3}"});
  // A name used only in an edge still becomes a bound variable, as X shows, while "_" stands for
  // some word that is left unbound.
  cases.push_back(
      {"has a head with a label", kSentence, pattern(block({}, {edge("_", "X", "det")})), "{X=2}"});
  // Only the root has no head.
  cases.push_back({"has no head", kSentence, pattern(block({}, {not_edge("_", "X")})), "{X=1}"});
  cases.push_back({"has a dependent with a label", kSentence,
                   pattern(block({}, {edge("X", "_", "det")})), "{X=3}"});
  // Only saw (1) and dog (3) head other words.
  cases.push_back({"has no dependent", kSentence, pattern(block({}, {not_edge("X", "_")})),
                   "{X=0} | {X=2} | {X=4}"});
  cases.push_back({"has no dependent with a label", kSentence,
                   pattern(block({}, {not_edge("X", "_", "obj")})),
                   "{X=0} | {X=2} | {X=3} | {X=4}"});
  return cases;
}

// MATCH solutions are filtered by EXCEPT blocks and extended by OPTIONAL blocks. A variable named
// in both a MATCH block and another block is shared; a variable new in a block may not take a
// shared word, but may take the word of a MATCH variable that the block does not name.
std::vector<Case> except_and_optional_cases() {
  const Constraint any = Constraint::Any();
  // Both lambdas build fresh blocks for each case that uses them.
  auto verb_and_child = [&any] {
    return block({{"V", Constraint::UPOS(lit("VERB"))}, {"N", any}}, {edge("V", "N")});
  };
  auto verb_and_noun = [] {
    return block({{"V", Constraint::UPOS(lit("VERB"))}, {"N", Constraint::UPOS(lit("NOUN"))}});
  };
  std::vector<Case> cases;
  cases.push_back({"MATCH alone", kSentence, pattern(verb_and_child()), "{V=1,N=0} | {V=1,N=3}"});
  // The EXCEPT block applies its own test to the shared N: She (0) is PRON, so {V=1,N=0} goes.
  cases.push_back({"EXCEPT on a node test of a shared variable", kSentence,
                   pattern(verb_and_child(), {block({{"N", Constraint::UPOS(re("PRON"))}})}),
                   "{V=1,N=3}"});
  // An EXCEPT block with only an edge rejects the pairs it links: saw heads dog, while barking
  // does not head dog, so {V=4,N=3} survives.
  cases.push_back({"EXCEPT on an edge between shared variables", kSentence,
                   pattern(verb_and_noun(), {block({}, {edge("V", "N")})}), "{V=4,N=3}"});
  // D may take the word of M, which this block does not name: dog heads "the" with det, so the
  // only solution is rejected.
  cases.push_back(
      {"EXCEPT whose new variable takes an unshared MATCH word", kSentence,
       pattern(block({{"N", Constraint::UPOS(lit("NOUN"))}, {"M", Constraint::UPOS(lit("DET"))}}),
               {block({{"D", Constraint::UPOS(re("DET"))}}, {edge("N", "D")})}),
       ""});
  // X would need the only NOUN, dog, which the shared N holds, so the block has no solution and
  // rejects nothing.
  cases.push_back(
      {"EXCEPT whose new variable may not take a shared word", kSentence,
       pattern(block({{"N", Constraint::Form(lit("dog"))}, {"V", Constraint::Form(lit("saw"))}}),
               {block({{"N", any}, {"X", Constraint::UPOS(lit("NOUN"))}})}),
       "{N=3,V=1}"});
  // The first EXCEPT block fails on both solutions and the second rejects N=0, so one yes is
  // enough.
  cases.push_back({"the first EXCEPT block that says yes is enough", kSentence,
                   pattern(verb_and_child(), {block({{"N", Constraint::UPOS(lit("DET"))}}),
                                              block({{"N", Constraint::Form(lit("She"))}})}),
                   "{V=1,N=3}"});
  // An empty block always has its one empty solution, so as EXCEPT it rejects every match.
  cases.push_back({"an empty EXCEPT rejects everything", kSentence,
                   pattern(verb_and_child(), {block({})}), ""});
  // The empty solution adds no binding, so every match stays as it was.
  cases.push_back({"an empty OPTIONAL changes nothing", kSentence,
                   pattern(verb_and_child(), {}, {block({})}), "{V=1,N=0} | {V=1,N=3}"});
  // A new variable of an OPTIONAL block yields one match per solution: dog heads "the" and
  // barking.
  cases.push_back(
      {"OPTIONAL with two solutions", kSentence,
       pattern(block({{"N", Constraint::Form(lit("dog"))}}), {}, {block({}, {edge("N", "D")})}),
       "{N=3,D=2} | {N=3,D=4}"});
  // With no OPTIONAL solution the match stays, its OPTIONAL variable unbound.
  cases.push_back(
      {"OPTIONAL without a solution leaves the match unextended", kSentence,
       pattern(block({{"N", Constraint::Form(lit("the"))}}), {}, {block({}, {edge("N", "D")})}),
       "{N=2}"});
  // A shared variable that fails the block's own test leaves no solution, which keeps the match
  // unextended instead of removing it.
  cases.push_back({"OPTIONAL whose shared variable fails its own test", kSentence,
                   pattern(block({{"N", Constraint::Form(lit("dog"))}}), {},
                           {block({{"N", Constraint::UPOS(lit("VERB"))}}, {edge("N", "D")})}),
                   "{N=3}"});
  // Solutions of the blocks combine as a product; the first block's varies slowest. E may take D's
  // word (D=4, E=4), so words are not kept apart across OPTIONAL blocks.
  cases.push_back(
      {"two OPTIONAL blocks combine, the first varying slowest", kSentence,
       pattern(block({{"N", Constraint::Form(lit("dog"))}}), {},
               {block({}, {edge("N", "D")}), block({{"E", Constraint::UPOS(re("VERB|PRON"))}})}),
       "{N=3,D=2,E=0} | {N=3,D=2,E=1} | {N=3,D=2,E=4} | "
       "{N=3,D=4,E=0} | {N=3,D=4,E=1} | {N=3,D=4,E=4}"});
  // Both blocks bind their variable to the same word, 2, since each is solved against the MATCH
  // solution alone.
  cases.push_back({"OPTIONAL blocks are solved independently of each other", kSentence,
                   pattern(block({{"N", Constraint::Form(lit("dog"))}}), {},
                           {block({{"D", Constraint::UPOS(lit("DET"))}}),
                            block({{"E", Constraint::UPOS(lit("DET"))}})}),
                   "{N=3,D=2,E=2}"});
  // The block with no solution is skipped, E stays unbound, and the following block still extends
  // the matches.
  cases.push_back(
      {"an empty OPTIONAL block between others", kSentence,
       pattern(block({{"N", Constraint::Form(lit("dog"))}}), {},
               {block({}, {edge("N", "D")}), block({{"E", Constraint::UPOS(lit("ADJ"))}}),
                block({{"F", Constraint::Form(lit("She"))}})}),
       "{N=3,D=2,F=0} | {N=3,D=4,F=0}"});
  cases.push_back({"EXCEPT and OPTIONAL together", kSentence,
                   pattern(verb_and_child(), {block({{"N", Constraint::UPOS(lit("PRON"))}})},
                           {block({}, {edge("N", "D", "det")})}),
                   "{V=1,N=3,D=2}"});
  // The first MATCH solution, A=0, is rejected; the search must go on to A=1.
  cases.push_back(
      {"a rejected first solution, a surviving later one", plain_words({"NOUN", "VERB"}),
       pattern(block({{"A", any}}), {block({{"A", Constraint::UPOS(re("NOUN"))}})}), "{A=1}"});
  return cases;
}

// Besides the rendered answer, checks that all matches of a tree share one tree and the pattern's
// result names, and that tree_matches and first_only agree with the full search.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = make_tree(c.words);
    // A clone is searched because search_tree takes the tree over, and `tree` is needed again
    // below.
    const std::vector<Match> matches = search_tree(tree.clone(), c.pattern);
    EXPECT_EQ(render(matches), c.expected);
    for (const Match& m : matches) {
      // Pointer identity: the matches hold the same tree, not copies of it.
      ASSERT_TRUE(m.tree() == matches.front().tree());
      // Every match holds the pattern's own result names object, compared by address.
      ASSERT_EQ(&m.names(), c.pattern.result_names.get());
    }

    // The yes/no answer is exactly whether a match exists.
    EXPECT_EQ(tree_matches(tree, c.pattern), !c.expected.empty());

    // first_only stops at the first surviving MATCH solution, unextended.
    const std::vector<Match> first = find_matches_impl(tree.clone(), c.pattern, true);
    // first_only gives one match when the full search has any and none otherwise.
    ASSERT_EQ(first.size(), matches.empty() ? 0u : 1u);
    if (!first.empty()) {
      std::vector<uint32_t> unextended = positions_of(matches.front());
      // Positions from n_vars on belong to OPTIONAL variables; clearing them gives the unextended
      // form. In "OPTIONAL with two solutions", {N=3,D=2} becomes N=3 with D kUnbound.
      std::fill(unextended.begin() + c.pattern.match_pattern.n_vars, unextended.end(), kUnbound);
      EXPECT_EQ(positions_of(first.front()), unextended);
    }
  }
}

TEST(Searcher, NodeAndEdgeTests) {
  check_cases(node_and_edge_cases());
}

TEST(Searcher, ExceptAndOptionalBlocks) {
  check_cases(except_and_optional_cases());
}

// search_tree takes the tree by value and hands it to its matches without copying the words.
TEST(Searcher, MatchesShareTheConsumedTree) {
  const Pattern p = pattern(block({{"X", Constraint::Any()}}));
  Tree tree = make_tree(kSentence);
  // Read before the move, to be compared with the words the matches hold.
  const Word* words = tree.words.data();
  const std::vector<Match> matches = search_tree(std::move(tree), p);
  ASSERT_EQ(matches.size(), 5u);
  EXPECT_EQ(matches[0].tree()->words.data(), words);
  for (const Match& m : matches)
    EXPECT_TRUE(m.tree() == matches[0].tree());
}

// The matches of one tree share one block; any one of them keeps it, with the
// tree, the names and its own positions, after the others are gone
// (AddressSanitizer checks the reads).
TEST(Searcher, OneMatchKeepsWhatItShowsAfterTheOthersAreGone) {
  const Pattern p = pattern(block({{"X", Constraint::Any()}}));
  std::optional<std::vector<Match>> matches = search_tree(make_tree(kSentence), p);
  ASSERT_EQ(matches->size(), 5u);
  // A copy of one Match, kept alive after the vector that held all five is destroyed.
  const Match third = (*matches)[2];
  // Destroys the other matches, leaving `third` as the only owner of the shared block.
  matches.reset();
  EXPECT_EQ(render(third), "{X=2}");
  EXPECT_EQ(third.tree()->words.size(), 5u);
}

// Matches of one tree copied and dropped on several threads at once: the
// last one frees the block once (ThreadSanitizer reports a race on the
// count, AddressSanitizer a double free or a leak).
TEST(SearcherConcurrent, MatchesOfOneTreeAreDroppedOnAnyThread) {
  // Five matches of one tree, all holding one shared block.
  const Pattern p = pattern(block({{"X", Constraint::Any()}}));
  std::vector<Match> matches = search_tree(make_tree(kSentence), p);
  ASSERT_EQ(matches.size(), 5u);
  std::vector<std::thread> threads;
  for (Match& m : matches) {
    // Each thread takes its own Match by move and copies it 10000 times, so copies of one block
    // are made and dropped on five threads at once.
    threads.emplace_back([mine = std::move(m)] {
      for (int i = 0; i < 10000; ++i) {
        const Match copy = mine;
        ASSERT_EQ(copy.positions().size(), 1u);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

// ---------------------------------------------------------------------------
// Per-thread state

// The thread-exit destructors that the calling thread has asked the C library
// to register (counted by __cxa_thread_atexit below).
thread_local int t_destructors_registered = 0;

// glibc ends the process when it has no memory to note a thread-exit
// destructor, which the first use of a thread_local object with a destructor
// asks for; a thread's first search runs where memory may be short, so the
// matcher's per-thread state must ask for none.
TEST(SearcherThreads, AThreadsFirstSearchRegistersNoThreadExitDestructor) {
  // The search runs on a new thread, so it is that thread's first search and its per-thread state
  // is made during it.
  const Pattern p = pattern(block({{"X", Constraint::Form(re("dog|barking"))}}));
  Tree tree = make_tree(kSentence);
  std::string found;
  int registered = -1;
  std::thread([&] {
    // The counter is thread_local, so only registrations made on this thread count.
    const int before = t_destructors_registered;
    found = render(search_tree(std::move(tree), p));
    // Only the registrations that the search itself asked for.
    registered = t_destructors_registered - before;
  }).join();
  EXPECT_EQ(found, "{X=3} | {X=4}");
  EXPECT_EQ(registered, 0);
}

// ---------------------------------------------------------------------------
// Caches: the answers must be those of plain evaluation whatever the pool and
// the pattern seen before.

TEST(SearcherCache, LiteralFoundOnceThePoolHasGrown) {
  // A shared pool lets the second tree add NOUN after the first tree was searched.
  BytestringPool pool;
  const Pattern p = pattern(block({{"X", Constraint::UPOS(lit("NOUN"))}}));
  const Tree without = make_tree(plain_words({"VERB", "ADJ"}), pool);
  // At this point the pool has no NOUN, so the literal is absent.
  EXPECT_FALSE(tree_matches(without, p));
  // NOUN gets a Sym above the size at which it was found absent.
  const Tree with = make_tree(plain_words({"ADJ", "NOUN"}), pool);
  // The answer must follow the grown pool and not an earlier finding that NOUN was absent.
  EXPECT_TRUE(tree_matches(with, p));
  EXPECT_EQ(render(search_tree(with.clone(), p)), "{X=1}");
  // The first tree must still fail now that NOUN is in the pool.
  EXPECT_FALSE(tree_matches(without, p));
}

TEST(SearcherCache, ThreadAlternatingBetweenPoolsAndPatterns) {
  // In each pool the first string interned is its own first word's form, so
  // Sym 1 names a different string in every pool.
  const std::vector<std::string> tags = {"VERB", "NOUN", "ADJ", "ADV", "DET", "PRON", "NUM"};
  // More pools than kContextsPerThread, so one thread cannot keep a context for every pool at
  // once.
  ASSERT_GT(tags.size(), kContextsPerThread);
  std::vector<BytestringPool> pools(tags.size());
  std::vector<Tree> trees;
  for (size_t i = 0; i < tags.size(); ++i)
    trees.push_back(make_tree({{tags[i], tags[i], kNoHead}}, pools[i]));
  const Pattern literal = pattern(block({{"X", Constraint::UPOS(lit("VERB"))}}));
  const Pattern regex = pattern(block({{"X", Constraint::Form(re("NOUN|ADJ"))}}));
  // True on every tree whose form is not "ADJ".
  const Pattern feature_key =
      pattern(block({{"X", Constraint::Not(Constraint::Form(lit("ADJ")))}}));
  // Three rounds bring each pool back after all the others were used, so kept contexts must still
  // give the right answers.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < tags.size(); ++i) {
      SCOPED_TRACE(tags[i]);
      EXPECT_EQ(tree_matches(trees[i], literal), tags[i] == "VERB");
      EXPECT_EQ(tree_matches(trees[i], regex), tags[i] == "NOUN" || tags[i] == "ADJ");
      EXPECT_EQ(tree_matches(trees[i], feature_key), tags[i] != "ADJ");
    }
  }
}

// A copy of a pattern must give the answers of the pattern it was copied from.
TEST(SearcherCache, CopiedPatternGivesTheSameAnswers) {
  BytestringPool pool;
  const Pattern original = pattern(block({{"X", Constraint::Lemma(re("s.*"))}}));
  const Pattern copy = original;
  const Tree tree = make_tree(kSentence, pool);
  // Lemmas equal forms here; the regex is case-sensitive, so "She" fails and only "saw" matches.
  EXPECT_EQ(render(search_tree(tree.clone(), original)), "{X=1}");
  EXPECT_EQ(render(search_tree(tree.clone(), copy)), "{X=1}");
}

// ---------------------------------------------------------------------------
// Compiled queries

Pattern compile(const std::string& text) {
  // Compiles query text; a failure is reported with its error text.
  Result<Pattern, QueryError> compiled = query::compile_query(text);
  EXPECT_TRUE(compiled.ok()) << text << "\n" << (compiled.ok() ? "" : to_string(compiled.error()));
  // On failure returns a pattern whose empty EXCEPT block rejects everything, so the case also
  // fails on its expected answer unless that is empty.
  return compiled.ok() ? std::move(compiled).value() : pattern(block({}), {block({})});
}

// kSentence as the reader sees it.
constexpr const char* kSentenceText =
    "# text = She saw the dog barking\n"
    "1\tShe\tShe\tPRON\t_\tNumber=Sing\t2\tnsubj\t_\t_\n"
    "2\tsaw\tsaw\tVERB\t_\t_\t0\troot\t_\t_\n"
    "3\tthe\tthe\tDET\t_\t_\t4\tdet\t_\t_\n"
    "4\tdog\tdog\tNOUN\t_\tNumber=Sing\t2\tobj\t_\t_\n"
    "5\tbarking\tbarking\tVERB\t_\t_\t4\tacl\t_\tSpaceAfter=No\n"
    "\n";

// Every tree the reader gives, in order; items that fail to read are reported and skipped.
std::vector<Tree> read_trees(std::string_view text) {
  conllu::TreeIterator reader = conllu::TreeIterator::from_string(text);
  std::vector<Tree> trees;
  // next() gives an empty optional at the end of the text.
  while (auto item = reader.next()) {
    EXPECT_TRUE(item->ok()) << conllu::to_string(item->error());
    if (item->ok()) trees.push_back(std::move(*item).value());
  }
  return trees;
}

// The same sentence as kSentence, read from text with 1-based ids. "-[obj]->" is a labelled edge,
// "<" immediate precedence, "<<" precedence, "&" an And of tests, and "!=" a negated test.
TEST(SearcherEndToEnd, CompiledQueries) {
  struct QueryCase {
    std::string query;
    std::string expected;
  };
  const std::vector<QueryCase> cases = {
      {R"(MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[obj]-> N; })", "{V=1,N=3}"},
      {R"(MATCH { V [upos=/VERB/]; N [upos=/NOUN/]; V -[obj]-> N; })", "{V=1,N=3}"},
      {R"(MATCH { V [upos=/VERB|AUX/ & lemma!="barking"]; })", "{V=1}"},
      {R"(MATCH { X [feats.Number!=/Sing/]; })", "{X=1} | {X=2} | {X=4}"},
      {R"(MATCH { X [deprel=/n.*/]; _ -> X; })", "{X=0}"},
      {R"(MATCH { X []; X -[det]-> _; })", "{X=3}"},
      {R"(MATCH { A [form="the"]; B []; A < B; })", "{A=2,B=3}"},
      {R"(MATCH { A [form="the"]; B []; A << B; })", "{A=2,B=3} | {A=2,B=4}"},
      {R"(MATCH { V []; N []; V -> N; } EXCEPT { N [upos=/PRON/]; })",
       "{V=1,N=3} | {V=3,N=2} | {V=3,N=4}"},
      {R"(MATCH { N [lemma="dog"]; } OPTIONAL { N -> D; } OPTIONAL { S [upos="PRON"]; })",
       "{N=3,D=2,S=0} | {N=3,D=4,S=0}"},
      {R"(MATCH { N [lemma="the"]; } OPTIONAL { N -> D; })", "{N=2}"},
      {"MATCH { }", "{}"},
      {"MATCH { } EXCEPT { }", ""},
  };
  const std::vector<Tree> trees = read_trees(kSentenceText);
  ASSERT_EQ(trees.size(), 1u);
  const Tree& tree = trees[0];
  for (const QueryCase& c : cases) {
    // compile() reports a query that fails to compile.
    const Pattern p = compile(c.query);
    EXPECT_EQ(render(search_tree(tree.clone(), p)), c.expected) << c.query;
    // The yes/no answer must agree with the full search for every query.
    EXPECT_EQ(tree_matches(tree, p), !c.expected.empty()) << c.query;
  }
}

// In the first tree the first solution, A=0, is a NOUN and is rejected; tree_matches must go on to
// A=1. In the second tree both words are nouns, so there is no match.
TEST(SearcherEndToEnd, YesNoAnswerLooksPastARejectedFirstSolution) {
  const Pattern p = compile("MATCH { A [] } EXCEPT { A [upos=/NOUN/] }");
  const std::vector<Tree> trees = read_trees(
      "1\tdogs\tdog\tNOUN\t_\t_\t2\tnsubj\t_\t_\n"
      "2\tbark\tbark\tVERB\t_\t_\t0\troot\t_\t_\n"
      "\n"
      "1\tdogs\tdog\tNOUN\t_\t_\t0\troot\t_\t_\n"
      "2\tcats\tcat\tNOUN\t_\t_\t1\tconj\t_\t_\n"
      "\n");
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(render(search_tree(trees[0].clone(), p)), "{A=1}");
  EXPECT_TRUE(tree_matches(trees[0], p));
  EXPECT_EQ(render(search_tree(trees[1].clone(), p)), "");
  EXPECT_FALSE(tree_matches(trees[1], p));
}

// ---------------------------------------------------------------------------
// Against a plain solver: maps of bindings, a recursive search that copies its
// state for every candidate, every test evaluated on the resolved bytes.

namespace plain {

using Bindings = std::map<std::string, uint32_t>;

using quorindale::plain::arc_holds;
using quorindale::plain::node_holds;

using Assign = std::vector<std::optional<uint32_t>>;
using Domains = std::vector<std::vector<bool>>;

// Checks only edges to variables already bound, plus loop edges on var itself; any other edge is
// checked later, when its last end is bound.
bool arcs_hold(const Tree& tree, const BasePattern& b, const Assign& assign, uint64_t var,
               uint32_t p) {
  for (const uint64_t e : b.out_edges[var]) {
    const uint64_t to = b.var_ids.at(b.edge_constraints[e].to);
    // A loop edge compares the candidate word with itself.
    if (to == var && !arc_holds(tree, p, p, b.edge_constraints[e])) return false;
    if (to != var && assign[to] && !arc_holds(tree, p, *assign[to], b.edge_constraints[e])) {
      return false;
    }
  }
  // Loop edges were handled with the outgoing edges, so only edges from other bound variables are
  // checked here.
  for (const uint64_t e : b.in_edges[var]) {
    const uint64_t from = b.var_ids.at(b.edge_constraints[e].from);
    if (from != var && assign[from] && !arc_holds(tree, *assign[from], p, b.edge_constraints[e])) {
      return false;
    }
  }
  return true;
}

// Takes the state by value and copies it again for each candidate, so backtracking needs no
// undoing.
void dfs(const Tree& tree, const BasePattern& b, Assign assign, const Domains& domains,
         std::vector<bool> taken, bool first_only, std::vector<Bindings>& out) {
  std::optional<uint64_t> next;
  size_t best = 0;
  // Chooses the unbound variable with the fewest candidates; the strict < keeps the lower variable
  // number on a tie.
  for (uint64_t v = 0; v < b.n_vars; ++v) {
    if (assign[v]) continue;
    const size_t count = std::count(domains[v].begin(), domains[v].end(), true);
    if (!next || count < best) {
      next = v;
      best = count;
    }
  }
  // Every variable is bound: one solution, keyed by name.
  if (!next) {
    Bindings solution;
    for (uint64_t v = 0; v < b.n_vars; ++v)
      solution[b.var_names[v]] = *assign[v];
    out.push_back(solution);
    return;
  }
  // Candidates are tried in word order, which gives the order the tables expect.
  for (uint32_t p = 0; p < tree.words.size(); ++p) {
    // A word must be in the variable's domain, free within this block, and consistent with the
    // edges to variables bound so far.
    if (!domains[*next][p] || taken[p] || !arcs_hold(tree, b, assign, *next, p)) continue;
    Assign a = assign;
    a[*next] = p;
    std::vector<bool> t = taken;
    t[p] = true;
    dfs(tree, b, a, domains, t, first_only, out);
    // With first_only, stops as soon as one solution is recorded.
    if (first_only && !out.empty()) return;
  }
}

// Solves one block, starting from the bindings of the block above it; with empty `initial` it
// solves the MATCH block.
std::vector<Bindings> solve(const Tree& tree, const BasePattern& b, const Bindings& initial,
                            bool first_only) {
  const size_t n = tree.words.size();
  Assign assign(b.n_vars);
  std::vector<bool> taken(n, false);
  for (const auto& [name, p] : initial) {
    auto it = b.var_ids.find(name);
    // A MATCH variable this block does not name is skipped, so its word stays free here, as in
    // "EXCEPT whose new variable takes an unshared MATCH word".
    if (it == b.var_ids.end()) continue;
    // A shared variable must pass this block's own test, or the block has no solution at all.
    if (!node_holds(tree, p, b.var_constraints[it->second])) return {};
    assign[it->second] = p;
    // A shared word is taken, so the block's new variables cannot use it.
    taken[p] = true;
  }
  // Edges whose two ends are both bound from `initial` are checked once, before any search.
  for (const EdgeConstraint& e : b.edge_constraints) {
    const auto& from = assign[b.var_ids.at(e.from)];
    const auto& to = assign[b.var_ids.at(e.to)];
    if (from && to && !arc_holds(tree, *from, *to, e)) return {};
  }
  // Each unbound variable's domain: the free words that pass its node test.
  Domains domains(b.n_vars, std::vector<bool>(n, false));
  for (uint64_t v = 0; v < b.n_vars; ++v) {
    if (assign[v]) continue;
    for (uint32_t p = 0; p < n; ++p)
      domains[v][p] = !taken[p] && node_holds(tree, p, b.var_constraints[v]);
    // A variable with no candidate leaves the block without a solution, so the search is skipped.
    if (std::count(domains[v].begin(), domains[v].end(), true) == 0) return {};
  }
  std::vector<Bindings> out;
  dfs(tree, b, assign, domains, taken, first_only, out);
  return out;
}

// One EXCEPT solution rejects a MATCH solution; each OPTIONAL block with solutions multiplies the
// results, the first block varying slowest, and a block without solutions is skipped.
std::vector<Bindings> search(const Tree& tree, const Pattern& p) {
  std::vector<Bindings> matches;
  for (const Bindings& base : solve(tree, p.match_pattern, {}, false)) {
    bool rejected = false;
    // Once one block has rejected, the || leaves the later blocks unsolved.
    for (const BasePattern& e : p.except_patterns)
      rejected = rejected || !solve(tree, e, base, true).empty();
    if (rejected) continue;
    std::vector<Bindings> results = {base};
    for (const BasePattern& o : p.optional_patterns) {
      const std::vector<Bindings> extensions = solve(tree, o, base, false);
      // No extension leaves the results as they are, the block's variables unbound.
      if (extensions.empty()) continue;
      std::vector<Bindings> combined;
      for (const Bindings& r : results) {
        for (const Bindings& e : extensions) {
          Bindings c = r;
          // insert keeps keys already present, so shared variables keep their MATCH words.
          c.insert(e.begin(), e.end());
          combined.push_back(c);
        }
      }
      // E.g. two results times three extensions give six combinations.
      results = combined;
    }
    matches.insert(matches.end(), results.begin(), results.end());
  }
  return matches;
}

}  // namespace plain

// Maps drop the unbound positions and the variable order, so only the bindings and the order of
// the matches are compared.
std::vector<plain::Bindings> bindings_of(const std::vector<Match>& matches) {
  std::vector<plain::Bindings> out;
  for (const Match& m : matches) {
    plain::Bindings b;
    const std::span<const uint32_t> positions = m.positions();
    for (size_t i = 0; i < positions.size(); ++i) {
      if (positions[i] != kUnbound) b[m.names()[i]] = positions[i];
    }
    out.push_back(b);
  }
  return out;
}

// Random trees and patterns drawn from small vocabularies, so that values, labels and variable
// names often coincide and matches happen.
struct RandomQueries {
  // Seeded by the caller, so a failing round can be reproduced.
  std::mt19937 rng;

  // Uniform over 0..n-1; every caller passes a nonzero n.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  // Zero to seven words with random heads, self-heads included, and no head in a quarter of them.
  Tree tree(const BytestringPool& pool) {
    const size_t n = pick(8);
    std::vector<WordSpec> words;
    for (size_t i = 0; i < n; ++i) {
      // One of the UPOS choices is a single byte, a value that is not UTF-8.
      WordSpec w{one_of<std::string>({"a", "b", "c"}),
                 one_of<std::string>({"NOUN", "VERB", "DET", "PRON", "\xff"}),
                 chance(25) ? kNoHead : static_cast<uint32_t>(pick(n)),
                 one_of<std::string>({"obj", "nsubj", "nsubj:pass", "det"})};
      if (chance(50)) w.feats.push_back({"Number", one_of<std::string>({"Sing", "Plur"})});
      // Adds a second Number pair, so some words repeat the key, one of its values possibly the
      // same.
      if (chance(20)) w.feats.push_back({"Number", "Plur"});
      words.push_back(w);
    }
    return make_tree(words, pool);
  }

  ConstraintValue value(const std::vector<std::string>& literals,
                        const std::vector<std::string>& regexes) {
    // Half the tests use a literal and half an anchored regex.
    return chance(50) ? lit(one_of(literals)) : re(one_of(regexes));
  }

  Constraint constraint(int depth) {
    // At depth 0 only the seven leaf tests can be drawn; with depth left, Not and And can be drawn
    // too, so constraint(2) nests at most two levels.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return Constraint::Any();
      case 1:
        return Constraint::UPOS(value({"NOUN", "VERB", "DET"}, {"N.*|P.*", "VERB|DET", ".*"}));
      case 2:
        return Constraint::Form(lit(one_of<std::string>({"a", "b"})));
      case 3:
        return Constraint::DepRel(value({"obj", "nsubj"}, {"nsubj.*"}));
      case 4:
        return Constraint::Feature("Number", value({"Sing", "Plur"}, {"S.*"}));
      case 5:
        // Tests on the word's own head arc or on its dependents, half the time without a label.
        return Constraint::IsChild(label());
      case 6:
        return Constraint::HasChild(label());
      case 7:
        return Constraint::Not(constraint(depth - 1));
      default:
        return Constraint::And({constraint(depth - 1), constraint(depth - 1)});
    }
  }

  // Absent half the time, meaning any label.
  std::optional<std::string> label() {
    if (chance(50)) return std::nullopt;
    return one_of<std::string>({"obj", "nsubj", "det"});
  }

  // Variables named from `names`, plus edges among them and "_".
  BasePattern block(const std::vector<std::string>& names, size_t max_vars) {
    // Each name becomes a variable with chance 60% until max_vars are taken, so a block may have
    // none.
    std::vector<PatternVar> vars;
    std::vector<std::string> used;
    for (const std::string& name : names) {
      if (vars.size() < max_vars && chance(60)) {
        vars.push_back({name, constraint(2)});
        used.push_back(name);
      }
    }
    std::vector<EdgeConstraint> edges;
    const size_t n_edges = pick(3);
    // Edges are drawn only when the block has a variable; their ends are the block's variables or
    // "_".
    for (size_t i = 0; i < n_edges && !used.empty(); ++i) {
      std::vector<std::string> ends = used;
      ends.push_back("_");
      // Child appears twice in the list, so it is drawn half the time.
      const RelationType relation =
          one_of<RelationType>({RelationType::Child, RelationType::Child, RelationType::Precedes,
                                RelationType::ImmediatelyPrecedes});
      // Only Child relations take a label; 30% of the edges are negated.
      edges.push_back(edge(one_of(ends), one_of(ends),
                           relation == RelationType::Child ? label() : std::nullopt, chance(30),
                           relation));
    }
    return BasePattern::with_constraints(std::move(vars), std::move(edges));
  }

  // A MATCH block with up to three of A, B and C, and up to two EXCEPT and up to two OPTIONAL
  // blocks.
  Pattern query() {
    BasePattern match = block({"A", "B", "C"}, 3);
    // A name the MATCH block lacks occurs in one other block only.
    auto names = [&](const std::string& own) {
      // A block gets one name of its own, E or O with its index, and one MATCH name when there is
      // one, so it may share a variable with the MATCH block.
      std::vector<std::string> out = {own};
      if (!match.var_names.empty()) out.insert(out.begin(), one_of(match.var_names));
      return out;
    };
    std::vector<BasePattern> excepts;
    for (size_t k = pick(3); k > 0; --k)
      excepts.push_back(block(names("E" + std::to_string(k)), 2));
    std::vector<BasePattern> optionals;
    for (size_t k = pick(3); k > 0; --k)
      optionals.push_back(block(names("O" + std::to_string(k)), 2));
    return make_pattern(std::move(match), std::move(excepts), std::move(optionals));
  }
};

// Writes a pattern as block headers with their variables, tests and edges, for failure messages.
std::string describe(const Pattern& p) {
  std::string out;
  auto add = [&out](const char* kind, const BasePattern& b) {
    out += std::string(kind) + " {";
    for (uint64_t v = 0; v < b.n_vars; ++v)
      out += " " + b.var_names[v] + " [" + to_string(b.var_constraints[v]) + "];";
    for (const EdgeConstraint& e : b.edge_constraints)
      out += " " + to_string(e) + ";";
    out += " } ";
  };
  add("MATCH", p.match_pattern);
  for (const BasePattern& b : p.except_patterns)
    add("EXCEPT", b);
  for (const BasePattern& b : p.optional_patterns)
    add("OPTIONAL", b);
  return out;
}

// Compares 3000 random patterns on three random trees each with the plain solver, on both the
// match list and the yes/no answer.
TEST(Searcher, AgreesWithAPlainSolver) {
  // A fixed seed makes every run draw the same patterns and trees.
  RandomQueries random{std::mt19937(20240601)};
  // Few pools, many trees and patterns: the caches see pools grow, patterns
  // come and go, and Syms of one value differ between pools.
  std::vector<BytestringPool> pools(3);
  // Summed so that the end can check the generator did produce matches.
  size_t total_matches = 0;
  for (int round = 0; round < 3000; ++round) {
    const Pattern p = random.query();
    for (int t = 0; t < 3; ++t) {
      // Trees are drawn from three shared pools, so a pool grows across rounds while patterns
      // change.
      const Tree tree = random.tree(pools[random.pick(pools.size())]);
      const std::vector<plain::Bindings> expected = plain::search(tree, p);
      // ASSERT stops at the first disagreement, naming the round and the pattern.
      ASSERT_EQ(bindings_of(search_tree(tree.clone(), p)), expected)
          << "round " << round << ": " << describe(p);
      ASSERT_EQ(tree_matches(tree, p), !expected.empty()) << describe(p);
      total_matches += expected.size();
    }
  }
  // The generator must reach matches, not only empty answers.
  EXPECT_GT(total_matches, 3000u);
}

// Real sentences, read by the reader: the matcher and the plain solver agree on
// every tree for a few typical queries.
TEST(SearcherEndToEnd, RealTreebanksAgreeWithThePlainSolver) {
  // The path comes from a build-time definition; the test is skipped when no manifest is found
  // there.
  const std::string root = QUORINDALE_UD_DATA;
  if (!std::filesystem::exists(root + "/MANIFEST.tsv")) {
    GTEST_SKIP() << "real treebanks not found at " << root;
  }
  // Typical queries: a labelled edge, the same with regexes, EXCEPT on a feature, two OPTIONAL
  // blocks, and a Unicode property regex.
  const std::vector<std::string> queries = {
      R"(MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[obj]-> N; })",
      R"(MATCH { V [upos=/VERB/]; N [upos=/NOUN/]; V -[obj]-> N; })",
      R"(MATCH { H []; D [upos="DET"]; H -[det]-> D; D << H; } EXCEPT { H [feats.Number="Plur"]; })",
      R"(MATCH { V [upos="VERB"]; } OPTIONAL { V -[nsubj]-> S; } OPTIONAL { V -[obj]-> O; })",
      R"(MATCH { A [form=/\p{Lu}.*/]; B [upos!="PUNCT"]; A < B; } EXCEPT { B -> C; })",
  };
  std::vector<Pattern> patterns;
  for (const std::string& q : queries)
    patterns.push_back(compile(q));
  const std::vector<std::string> files = {
      "UD_Turkish-IMST/tr_imst-ud-dev.conllu", "UD_French-Sequoia/fr_sequoia-ud-dev.conllu",
      "UD_German-GSD/de_gsd-ud-dev.conllu",    "UD_Japanese-GSD/ja_gsd-ud-dev.conllu",
      "UD_Russian-GSD/ru_gsd-ud-dev.conllu",
  };
  std::vector<size_t> found(queries.size(), 0);
  size_t trees = 0;
  for (const std::string& file : files) {
    // Opening a file can fail; ASSERT ends the test, naming the file.
    auto reader = conllu::TreeIterator::from_file(root + "/" + file);
    ASSERT_TRUE(reader.ok()) << file;
    size_t read = 0;
    while (auto item = reader->next()) {
      // A tree that fails to read is skipped and not counted.
      if (!item->ok()) continue;
      // At most 300 trees per file, to keep the run short.
      if (++read > 300) break;
      ++trees;
      const Tree& tree = item->value();
      for (size_t q = 0; q < patterns.size(); ++q) {
        const std::vector<plain::Bindings> expected = plain::search(tree, patterns[q]);
        ASSERT_EQ(bindings_of(search_tree(tree.clone(), patterns[q])), expected)
            << file << ", tree " << read << ": " << queries[q];
        ASSERT_EQ(tree_matches(tree, patterns[q]), !expected.empty());
        found[q] += expected.size();
      }
    }
  }
  // The files must give over 1000 trees, and every query must match somewhere, so the agreement is
  // not vacuous.
  EXPECT_GT(trees, 1000u);
  for (size_t q = 0; q < queries.size(); ++q)
    EXPECT_GT(found[q], 0u) << queries[q];
}

// ---------------------------------------------------------------------------
// Hostile sizes

// Runs `body` on a thread with a stack of `bytes`.
void run_with_stack(size_t bytes, void (*body)()) {
  // The thread gets `bytes` of stack, so a search that needs more stack than that crashes the
  // test.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the start routine that pthread_create needs; `body`
  // reaches it through the void* argument.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  // Waits for the body to finish before its results are read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `n` variables V0, V1 and so on, each taking any word.
Pattern free_variables(size_t n) {
  std::vector<PatternVar> vars;
  for (size_t i = 0; i < n; ++i)
    vars.push_back({"V" + std::to_string(i), Constraint::Any()});
  return pattern(block(std::move(vars)));
}

// 4000 variables on 4000 words within a 128 KiB stack.
TEST(SearcherLimits, ManyVariablesNeedNoDeepStack) {
  // Static, because the body must be a function without captures.
  static bool matched = false;
  static std::vector<uint32_t> first;
  // Only one solution exists up to order, each variable taking a distinct word.
  run_with_stack(128 * 1024, [] {
    const size_t n = 4000;
    const Pattern p = free_variables(n);
    const Tree tree = make_tree(std::vector<WordSpec>(n, WordSpec{"w", "X", kNoHead}));
    matched = tree_matches(tree, p);
    const std::vector<Match> matches = find_matches_impl(tree.clone(), p, true);
    // The first solution binds each variable in order to the lowest word still free.
    if (matches.size() == 1) first = positions_of(matches[0]);
  });
  EXPECT_TRUE(matched);
  ASSERT_EQ(first.size(), 4000u);
  // Vi is bound to word i.
  for (uint32_t i = 0; i < first.size(); ++i)
    ASSERT_EQ(first[i], i);
}

// Both answers need a single solution each, though the pattern has about 500^12 of them.
TEST(SearcherLimits, TwelveFreeVariablesOnALongSentenceAnswerAtOnce) {
  const Pattern p = free_variables(12);
  // The first solution binds V11 to word 11, which the EXCEPT block rejects;
  // the next one is the first survivor.
  Pattern rejecting =
      pattern(p.match_pattern, {block({{"V11", Constraint::Form(lit("eleventh"))}})});
  // Only word 11 has the form "eleventh".
  std::vector<WordSpec> words(500, WordSpec{"w", "X", kNoHead});
  words[11].form = "eleventh";
  const Tree tree = make_tree(words);
  EXPECT_TRUE(tree_matches(tree, p));
  EXPECT_TRUE(tree_matches(tree, rejecting));
  // After V11 = 11 is rejected, the next solution keeps V0 to V10 and moves V11 to 12.
  const std::vector<Match> first = find_matches_impl(tree.clone(), rejecting, true);
  ASSERT_EQ(first.size(), 1u);
  // V0 to V10 keep words 0 to 10, and V11 takes word 12.
  EXPECT_EQ(positions_of(first[0]), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
}

// Limits are given as {matches, bytes}; a search fails at the first match that goes past either
// bound, and within both it gives the unbounded answer.
TEST(SearcherLimits, BoundsOnHeldMatchesFailAtTheFirstMatchPastThem) {
  // Every match of one pattern is counted as the same number of bytes.
  const Pattern pair = free_variables(2);
  // The bytes counted for each match of `pair`.
  const size_t bytes = match_storage_bytes(pair);
  // Four words give 4 × 3 = 12 ordered pairs.
  const Tree four = make_tree(plain_words({"X", "X", "X", "X"}));  // 12 ordered pairs
  // Only word 0 is a VERB, so A has one solution.
  const BasePattern verb = block({{"A", Constraint::UPOS(lit("VERB"))}});
  const Tree mixed = make_tree(plain_words({"VERB", "NOUN", "NOUN", "ADJ", "ADJ", "ADJ"}));
  // One block of 6 * 5 solutions (B and C may take A's word, which the block
  // does not name); two blocks of 2 and 3 solutions, 6 combinations.
  const Pattern one_optional =
      pattern(verb, {}, {block({{"B", Constraint::Any()}, {"C", Constraint::Any()}})});
  // Two NOUNs times three ADJs give six combinations.
  const Pattern two_optionals = pattern(verb, {},
                                        {block({{"B", Constraint::UPOS(lit("NOUN"))}}),
                                         block({{"C", Constraint::UPOS(lit("ADJ"))}})});
  struct Case {
    const char* name;
    const Tree& tree;
    const Pattern& pattern;
    SearchLimits limits;
    std::string expected;  // the match count, or the error text
  };
  // "both passed by one match": the twelfth match exceeds both bounds, and the count error is the
  // one reported.
  const Case cases[] = {
      {"count at the bound", four, pair, {12, SIZE_MAX}, "12"},
      {"count one past", four, pair, {11, SIZE_MAX}, "more than 11 matches in one tree"},
      {"bytes at the bound", four, pair, {SIZE_MAX, 12 * bytes}, "12"},
      {"bytes one short",
       four,
       pair,
       {SIZE_MAX, 12 * bytes - 1},
       "more than " + std::to_string(12 * bytes - 1) + " bytes of matches in one tree"},
      {"both passed by one match",
       four,
       pair,
       {11, 11 * bytes},
       "more than 11 matches in one tree"},
      {"no match holds nothing", make_tree(plain_words({"X"})), pair, {0, 0}, "0"},
      {"OPTIONAL solutions at the bound", mixed, one_optional, {30, SIZE_MAX}, "30"},
      {"OPTIONAL solutions past it",
       mixed,
       one_optional,
       {19, SIZE_MAX},
       "more than 19 matches in one tree"},
      {"combinations at the bound", mixed, two_optionals, {6, SIZE_MAX}, "6"},
      {"combinations past it",
       mixed,
       two_optionals,
       {5, SIZE_MAX},
       "more than 5 matches in one tree"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Match>, SearchError> found =
        search_tree(c.tree.clone(), c.pattern, c.limits);
    // The match count or the error text, compared with the one `expected` string.
    EXPECT_EQ(found.ok() ? std::to_string(found->size()) : to_string(found.error()), c.expected)
        << c.name;
    if (found.ok()) {
      // A search within its bounds gives the unbounded answer.
      EXPECT_EQ(render(*found), render(search_tree(c.tree.clone(), c.pattern))) << c.name;
    }
  }
}

// The default byte bound is written in MiB and a small one in bytes.
TEST(SearcherLimits, ErrorTexts) {
  using Kind = SearchError::Kind;
  // Stopped and DeadlinePassed carry no bound.
  const std::pair<SearchError, std::string> cases[] = {
      {{Kind::TooManyMatches, kMaxMatchesPerTree}, "more than 1000000 matches in one tree"},
      {{Kind::TooMuchMatchStorage, kMaxMatchBytesPerTree},
       "more than 256 MiB of matches in one tree"},
      {{Kind::TooMuchMatchStorage, 1000}, "more than 1000 bytes of matches in one tree"},
      {{Kind::Stopped}, "search stopped"},
      {{Kind::DeadlinePassed}, "search deadline passed"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(to_string(error), text);
}

// Fourteen free variables on a thirty-word sentence: about 10^19 MATCH
// solutions, so only a limit ends these searches.
struct Pathological {
  // 30 × 29 × … × 17 ordered choices of fourteen distinct words.
  Pattern every = free_variables(14);
  // Every solution rejected, so the yes/no answer looks at all of them.
  Pattern rejected = pattern(every.match_pattern, {block({{"V0", Constraint::Any()}})});
  // Thirty identical words, all passing every test.
  Tree tree = make_tree(std::vector<WordSpec>(30, WordSpec{"w", "X", kNoHead}));
};

// A stop flag that is set, a deadline that has passed, or a poll that says
// stop, ends a search that would never end by itself; a flag that is clear, a
// deadline still ahead, or a poll that says go on, changes nothing.
TEST(SearcherLimits, AStopFlagADeadlineOrAPollEndsAPathologicalSearch) {
  // Each case pairs limits that must end the endless searches with limits of the same kind that
  // must leave a short search as it was.
  const Pathological p;
  // A short search on the five-word sentence, expected to finish before any limit is read.
  const Pattern obj = compile("MATCH { V []; N []; V -[obj]-> N; } OPTIONAL { N -> D; }");
  const Tree sentence = make_tree(kSentence);
  const std::atomic<bool> stop{true};
  const std::atomic<bool> go_on{false};
  // One time point for all cases: the 20 ms deadline passes long before either endless search
  // could end, while the hour-long one never does.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    SearchLimits ending;
    SearchLimits harmless;
    SearchError::Kind kind;
  };
  const Case cases[] = {
      {"stop flag",
       {SIZE_MAX, SIZE_MAX, &stop},
       {SIZE_MAX, SIZE_MAX, &go_on},
       SearchError::Kind::Stopped},
      {"deadline",
       {SIZE_MAX, SIZE_MAX, nullptr, now + std::chrono::milliseconds(20)},
       {SIZE_MAX, SIZE_MAX, nullptr, now + std::chrono::hours(1)},
       SearchError::Kind::DeadlinePassed},
      {"poll",
       {SIZE_MAX, SIZE_MAX, nullptr, kNoDeadline, [](void*) { return true; }},
       {SIZE_MAX, SIZE_MAX, nullptr, kNoDeadline, [](void*) { return false; }},
       SearchError::Kind::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Enumerating every match; only the limit ends it.
    Result<std::vector<Match>, SearchError> all = search_tree(p.tree.clone(), p.every, c.ending);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().kind, c.kind);
    // The yes/no answer; every solution is rejected, so it keeps looking until the limit ends it.
    Result<bool, SearchError> any = tree_matches(p.tree, p.rejected, c.ending);
    ASSERT_FALSE(any.ok());
    EXPECT_EQ(any.error().kind, c.kind);

    // The harmless limits must give the answer of a search without limits.
    Result<std::vector<Match>, SearchError> found = search_tree(sentence.clone(), obj, c.harmless);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(render(*found), render(search_tree(sentence.clone(), obj)));
    // value() gives the answer inside the Result, so a failed answer fails the check.
    EXPECT_EQ(tree_matches(sentence, obj, c.harmless).value(), true);
  }
}

// search_trees appends the matches of each whole tree it finishes; when a limit ends a tree, the
// trees before it keep their matches, that tree adds nothing, and the count says how many gave
// their matches.
TEST(SearcherLimits, SearchTreesKeepsTheTreesBeforeTheOneALimitEnded) {
  // Two free variables: two words give 2 matches, four words 12.
  const Pattern pair = free_variables(2);
  const SharedTree two = share_tree(make_tree(plain_words({"X", "X"})));             // 2 matches
  const SharedTree four = share_tree(make_tree(plain_words({"X", "X", "X", "X"})));  // 12
  // Set from the start: these searches end within kStopCheckSteps steps, so
  // only the reads between trees see the flag, the poll and the deadline.
  const std::atomic<bool> stop{true};
  // A default time point, before any current time, so the deadline has passed at the first read.
  const std::chrono::steady_clock::time_point long_past{};
  struct Case {
    const char* name;
    std::vector<SharedTree> trees;
    SearchLimits limits;
    size_t searched;  // the trees that gave their matches
    std::optional<SearchError::Kind> failure;
  };
  // The count bound applies per tree: two's 2 matches stay within 11, four's 12 go past it.
  const Case cases[] = {
      {"every tree", {two, four, two}, {}, 3, std::nullopt},
      {"no tree", {}, {}, 0, std::nullopt},
      {"the bound passed by the second tree",
       {two, four, two},
       {11, SIZE_MAX},
       1,
       SearchError::Kind::TooManyMatches},
      {"the stop flag read before the second tree",
       {two, four},
       {SIZE_MAX, SIZE_MAX, &stop},
       1,
       SearchError::Kind::Stopped},
      {"the deadline read before the second tree",
       {two, four},
       {SIZE_MAX, SIZE_MAX, nullptr, long_past},
       1,
       SearchError::Kind::DeadlinePassed},
      {"the poll called before the second tree",
       {two, four},
       {SIZE_MAX, SIZE_MAX, nullptr, kNoDeadline, [](void*) { return true; }},
       1,
       SearchError::Kind::Stopped},
  };
  for (const Case& c : cases) {
    // Matches already there stay first.
    std::vector<Match> out = search_tree(two, pair, {}).value();
    // `out` already holds two's two matches; search_trees must append after them.
    const TreesSearched searched = search_trees(c.trees, pair, c.limits, out);
    EXPECT_EQ(searched.count, c.searched) << c.name;
    // Compares only the kind of failure, or its absence.
    EXPECT_EQ(searched.failure ? std::optional(searched.failure->kind) : std::nullopt, c.failure)
        << c.name;
    // The two matches already in `out` point at `two`.
    std::vector<const Tree*> expected_trees(2, &*two);
    std::string expected = render(search_tree(two, pair, {}).value());
    // Each tree that gave its matches adds them in order, as a search of that tree alone would.
    for (size_t i = 0; i < c.searched; ++i) {
      const std::vector<Match> alone = search_tree(c.trees[i], pair, {}).value();
      expected += " | " + render(alone);
      expected_trees.insert(expected_trees.end(), alone.size(), &*c.trees[i]);
    }
    EXPECT_EQ(render(out), expected) << c.name;
    std::vector<const Tree*> trees;
    for (const Match& m : out)
      trees.push_back(&*m.tree());
    // Matches point at the given shared trees, not at copies.
    EXPECT_EQ(trees, expected_trees) << c.name << ": the matches share the given trees";
  }
}

// A poll that runs `body` with the number of its call, from 1, and counts
// its calls; `body` returns whether the search must end.
struct CountingPoll {
  // Given the number of the call, from 1; true ends the search.
  std::function<bool(int)> body;
  int calls = 0;

  // The limits hold `this` as the poll's context, so the CountingPoll must stay where it is and
  // outlive every search using them.
  SearchLimits limits() {
    SearchLimits limits;
    // A lambda without captures; it reaches its CountingPoll through the context pointer.
    limits.poll = [](void* self) {
      auto& poll = *static_cast<CountingPoll*>(self);
      return poll.body(++poll.calls);
    };
    limits.poll_context = this;
    return limits;
  }
};

// The matches as render() writes them, or the error text.
std::string outcome(const Result<std::vector<Match>, SearchError>& found) {
  // Writes a result as render() does, or the error text.
  return found.ok() ? render(*found) : to_string(found.error());
}

// A poll runs at the stop checks of a long search (a short one never polls),
// ends it when it says so and is not called again; and it may search on the
// same thread meanwhile, with any pattern on any pool, the interrupted
// search's own included, without disturbing the search it interrupts.
TEST(SearcherLimits, APollRunsAtTheStopChecksAndMaySearchOnTheSameThread) {
  // Its endless searches end only when the poll says so.
  const Pathological p;
  // Some thousands of steps, polled while EXCEPT and OPTIONAL blocks are
  // solved for a MATCH solution.
  const Pattern outer =
      compile("MATCH { A []; B []; C []; } EXCEPT { A [upos=\"DET\"]; } OPTIONAL { B -> D; }");
  // Two copies of kSentence, ten words in all.
  std::vector<WordSpec> words = kSentence;
  words.insert(words.end(), kSentence.begin(), kSentence.end());
  // The second copy's heads move up by five, and its root is attached to saw (1), so the ten words
  // form one tree.
  for (size_t i = kSentence.size(); i < words.size(); ++i)
    words[i].head = words[i].head == kNoHead ? 1 : words[i].head + kSentence.size();
  // Searching `outer` on these words takes some thousands of steps, enough to reach the stop
  // checks.
  const Tree ten = make_tree(words);
  // The answer without a poll, to compare with those made while polling.
  const std::string every = render(search_tree(ten.clone(), outer));

  // Each on a pool of its own: more pools than a thread keeps contexts for.
  const Pattern obj = compile("MATCH { V []; N []; V -[obj]-> N; } OPTIONAL { N -> D; }");
  // kContextsPerThread + 1 trees, each built with a fresh pool, so searching all of them goes past
  // the contexts a thread keeps.
  std::vector<Tree> others;
  for (size_t i = 0; i <= kContextsPerThread; ++i)
    others.push_back(make_tree(kSentence));
  // All of `others` are the same sentence, so each gives this answer.
  const std::string obj_matches = render(search_tree(others[0].clone(), obj));
  // Collects the calls whose answers differed; it is checked and cleared after each case.
  std::vector<std::string> wrong;  // what the searches made by a poll got wrong
  // Searches every other tree and the interrupted search's own pattern and tree, recording in
  // `wrong` any call whose answer differs.
  auto search_meanwhile = [&] {
    for (const Tree& other : others) {
      if (render(search_tree(other.clone(), obj)) != obj_matches) wrong.push_back("search_tree");
      if (!tree_matches(other, obj)) wrong.push_back("tree_matches");
    }
    if (render(search_tree(ten.clone(), outer)) != every) wrong.push_back("the same search");
  };

  // Marks a case whose number of poll calls is not fixed, only above zero.
  constexpr int kSome = -1;
  struct Case {
    const char* name;
    const Tree& tree;
    const Pattern& pattern;
    std::function<bool(int)> body;
    std::string expected;  // the matches as render() writes them, or the error text
    int calls;             // kSome: at least one
  };
  // The obj search on five words ends before its first stop check, so its poll is never called.
  const Case cases[] = {
      {"going on", ten, outer, [](int) { return false; }, every, kSome},
      {"a short search", others[0], obj, [](int) { return false; }, obj_matches, 0},
      {"stopping at the third call", p.tree, p.every, [](int call) { return call == 3; },
       "search stopped", 3},
      {"searching meanwhile", ten, outer,
       [&](int) {
         search_meanwhile();
         return false;
       },
       every, kSome},
      {"searching, then stopping", p.tree, p.every,
       [&](int call) {
         search_meanwhile();
         return call == 2;
       },
       "search stopped", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The poll of this case, counting its calls from zero.
    CountingPoll poll{c.body};
    EXPECT_EQ(outcome(search_tree(c.tree.clone(), c.pattern, poll.limits())), c.expected);
    // Once a poll stops the search it is not called again, so the fixed counts must be exact.
    if (c.calls == kSome) {
      EXPECT_GT(poll.calls, 0);
    } else {
      EXPECT_EQ(poll.calls, c.calls);
    }
    // No search made inside the poll may have given a different answer.
    EXPECT_EQ(wrong, std::vector<std::string>());
    wrong.clear();
  }
  // After all the interrupted searches, the thread still gives the same answer.
  EXPECT_EQ(render(search_tree(ten.clone(), outer)), every);
}

// What a poll throws leaves the call at once, and the thread's next search
// gives its answer as before.
TEST(SearcherLimits, WhatAPollThrowsLeavesTheSearch) {
  // Its endless searches are sure to reach the poll.
  const Pathological p;
  // A shared copy, for search_trees.
  const SharedTree shared = share_tree(p.tree.clone());
  const Pattern obj = compile("MATCH { V []; N []; V -[obj]-> N; } OPTIONAL { N -> D; }");
  const Tree sentence = make_tree(kSentence);
  const std::string obj_matches = render(search_tree(sentence.clone(), obj));
  // The poll throws on its first call.
  CountingPoll poll{[](int) -> bool { throw std::runtime_error("from the poll"); }};
  struct Case {
    const char* name;
    std::function<void(const SearchLimits&)> search;
  };
  // The three entry points, each given the throwing poll.
  const Case cases[] = {
      {"search_tree",
       [&](const SearchLimits& limits) { (void)search_tree(p.tree.clone(), p.every, limits); }},
      {"tree_matches",
       [&](const SearchLimits& limits) { (void)tree_matches(p.tree, p.rejected, limits); }},
      {"search_trees",
       [&](const SearchLimits& limits) {
         std::vector<Match> out;
         (void)search_trees({&shared, 1}, p.every, limits, out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset, so each case counts from zero.
    poll.calls = 0;
    // The exception leaves the call as it is.
    EXPECT_THROW(c.search(poll.limits()), std::runtime_error);
    // The search ends at the poll's first call.
    EXPECT_EQ(poll.calls, 1);
    EXPECT_EQ(render(search_tree(sentence.clone(), obj)), obj_matches);
    EXPECT_TRUE(tree_matches(sentence, obj));
  }
}

// One long sentence whose search is nearly all node tests: the root "w0"
// heads every other word, each form is distinct and 40 bytes long, and the
// words at multiples of 5000 end in "x".
struct LongSentence {
  // Many words, so node tests alone reach the stop checks.
  static constexpr uint32_t kWords = 20'000;
  // Built once for each object, with one fresh pool.
  Tree tree = make_tree(words());

  // The form of word i is "w" and its number, padded with y to 39 bytes, then x for multiples of
  // 5000 or y: word 5000 is "w5000", 34 y's, and "x".
  static std::vector<WordSpec> words() {
    std::vector<WordSpec> words;
    for (uint32_t i = 0; i < kWords; ++i) {
      std::string form = "w" + std::to_string(i);
      // Pads with 'y' to 39 bytes; every form here is shorter before the padding.
      form.resize(39, 'y');
      // Only words 0, 5000, 10000 and 15000 end in x.
      form += i % 5000 == 0 ? 'x' : 'y';
      // Word 0 is the root and heads all 19999 other words.
      words.push_back({form, "X", i == 0 ? kNoHead : 0});
    }
    return words;
  }
};

// Each search below binds and backtracks far fewer than kStopCheckSteps
// times, so only the work it does on its node tests (or on the candidates
// that its edge tests reject) can reach the limits: the stop flag, the poll
// and the deadline are read there, every kStopCheckSteps words at least, in
// the MATCH block's literal, regex and general tests, an And's later member,
// an EXCEPT and an OPTIONAL block solved for a MATCH solution and the yes/no
// answer, and after a scan of candidates. A search stopped there ends as one
// stopped between steps does, and leaves nothing behind for the thread's
// next search.
TEST(SearcherLimits, LimitsAreReadDuringTheNodeTestsOfOneLongSentence) {
  // Each case is run with no limits, then under every mode below, then with no limits again.
  const LongSentence s;
  struct Case {
    const char* name;
    const char* query;
    bool yes_no;           // tree_matches instead of search_tree
    std::string expected;  // the answer without limits
    int checks;            // the checks its node tests and scans make at least
  };
  // A node test of every word checks this often; four scans of every word
  // once more.
  constexpr int kPerTest = (LongSentence::kWords - 1) / kStopCheckSteps;
  // kPerTest is (kWords - 1) / kStopCheckSteps. The And tests form on every word as well, and the
  // EXCEPT and OPTIONAL blocks test every word once more after MATCH, hence twice kPerTest. Only
  // the four x-words pass ".*[gx]", only word 0 passes "w0y*x", and no form ends in z. No word
  // both precedes and follows A, so every B candidate is rejected, adding one check after the
  // scan.
  const Case cases[] = {
      {"a literal test", "MATCH { A [upos=\"NOUN\"]; }", false, "", kPerTest},
      {"a regex test", "MATCH { A [form=/.*[gx]/]; }", false,
       "{A=0} | {A=5000} | {A=10000} | {A=15000}", kPerTest},
      {"a general test", "MATCH { A [feats.Number=\"Plur\"]; }", false, "", kPerTest},
      {"an And's later member", "MATCH { A [upos=\"X\" & form=/.*z/]; }", false, "", 2 * kPerTest},
      {"an EXCEPT block", "MATCH { A [form=/w0y*x/]; } EXCEPT { B [form=/.*z/]; }", false, "{A=0}",
       2 * kPerTest},
      {"an OPTIONAL block", "MATCH { A [form=/w0y*x/]; } OPTIONAL { B [form=/.*z/]; }", false,
       "{A=0}", 2 * kPerTest},
      {"candidates the edge tests reject", "MATCH { A [form=/.*x/]; B []; B << A; A << B; }", false,
       "", kPerTest + 1},
      {"the yes/no answer", "MATCH { A [form=/.*z/]; }", true, "no", kPerTest},
  };
  // A default time point, before any current time.
  const std::chrono::steady_clock::time_point long_past{};
  // Not const, since one mode has the poll set it.
  std::atomic<bool> stop{false};
  struct Mode {
    const char* name;
    bool stop_at_start;
    std::chrono::steady_clock::time_point deadline;
    std::function<bool(int)> poll;
    std::string answer;  // "": the answer without limits
    int calls;           // kSome: the case's checks
  };
  constexpr int kSome = -1;
  // "the stop flag set by the poll's second call" expects exactly two calls: the flag set by the
  // second must end the search before a third call.
  const Mode modes[] = {
      {"going on", false, kNoDeadline, [](int) { return false; }, "", kSome},
      {"the stop flag set", true, kNoDeadline, nullptr, "search stopped", 0},
      {"the deadline passed", false, long_past, nullptr, "search deadline passed", 0},
      {"the poll stopping at its second call", false, kNoDeadline,
       [](int call) { return call == 2; }, "search stopped", 2},
      {"the stop flag set by the poll's second call", false, kNoDeadline,
       [&stop](int call) {
         if (call == 2) stop = true;
         return false;
       },
       "search stopped", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // compile() reports a query that fails.
    const Pattern p = compile(c.query);
    // One string per outcome: the rendered matches, "yes" or "no", or the error text.
    auto answer = [&](const SearchLimits& limits) {
      if (!c.yes_no) {
        Result<std::vector<Match>, SearchError> found = search_tree(s.tree.clone(), p, limits);
        return found.ok() ? render(*found) : to_string(found.error());
      }
      Result<bool, SearchError> any = tree_matches(s.tree, p, limits);
      return any.ok() ? std::string(*any ? "yes" : "no") : to_string(any.error());
    };
    // The answer without limits must be the expected one to start with.
    EXPECT_EQ(answer({}), c.expected);
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.name);
      // Cleared again for every mode except the one that sets it at the start.
      stop = m.stop_at_start;
      CountingPoll poll{m.poll};
      // Without a poll the limits start from their defaults; the stop flag and deadline are set
      // next in both cases.
      SearchLimits limits = m.poll ? poll.limits() : SearchLimits{};
      // Every mode reads the flag, cleared for all but "the stop flag set".
      limits.stop = &stop;
      limits.deadline = m.deadline;
      // An empty `answer` means the limits must not change the result.
      EXPECT_EQ(answer(limits), m.answer.empty() ? c.expected : m.answer);
      // A poll that never stops must be called at least as often as the case's checks.
      if (m.calls == kSome) {
        EXPECT_GE(poll.calls, c.checks);
      } else {
        EXPECT_EQ(poll.calls, m.calls);
      }
      // The next search without limits must give the same answer.
      EXPECT_EQ(answer({}), c.expected);
    }
  }
}

// search_trees stopped inside a long sentence keeps the trees before it, and
// a search that goes on from that sentence, as py_search_trees does on its
// search thread, loses and repeats no match.
TEST(SearcherLimits, SearchTreesStoppedInsideALongSentenceGoesOnFromIt) {
  // The long sentence is searched through its node tests, where the limits are read.
  const LongSentence s;
  // Matches dog and barking in kSentence and the four x-words of the long sentence.
  const Pattern p = compile("MATCH { A [form=/.*[gx]/]; }");
  const SharedTree sentence = share_tree(make_tree(kSentence));
  // The short sentence, the long one, the short one again.
  const std::vector<SharedTree> trees = {sentence, share_tree(s.tree.clone()), sentence};
  std::vector<Match> all;
  // No limits: every tree is searched.
  ASSERT_FALSE(search_trees(trees, p, {}, all).failure);
  // 2 + 4 + 2 matches.
  ASSERT_EQ(all.size(), 8u);  // "dog" and "barking", four words of the long sentence, again two

  // The poll's first call comes before the long sentence, its second inside.
  CountingPoll poll{[](int call) { return call == 2; }};
  // Gets only the matches of the first tree.
  std::vector<Match> out;
  // The poll's first call comes between the first and second trees, its second inside the long
  // sentence.
  const TreesSearched searched = search_trees(trees, p, poll.limits(), out);
  // Only the first tree gave its matches; none of the long sentence's were added.
  EXPECT_EQ(searched.count, 1u);
  ASSERT_TRUE(searched.failure);
  EXPECT_EQ(searched.failure->kind, SearchError::Kind::Stopped);
  // Just the first sentence's two matches.
  EXPECT_EQ(render(out), render(search_tree(sentence, p, {}).value()));

  // Starts again at the tree the search ended in, so no tree is skipped or searched twice.
  const std::span<const SharedTree> rest(trees.begin() + searched.count, trees.end());
  // Appended after the matches already in `out`.
  EXPECT_FALSE(search_trees(rest, p, {}, out).failure);
  // Together the two calls give exactly what one search gave.
  EXPECT_EQ(render(out), render(all));
}

// ---------------------------------------------------------------------------
// Threads

TEST(SearcherConcurrent, WorkersShareAPatternWhileThePoolGrows) {
  // The reader's thread interns every tree's strings while workers match the
  // trees already handed over, as in a stream. NOUN first appears in tree 2,
  // after the workers may have found it absent.
  constexpr int kTrees = 300;
  // A reader thread interns each tree's strings into one pool and queues the tree, while four
  // workers search the trees already queued with one shared pattern.
  constexpr int kWorkers = 4;
  // A VERB heading a NOUN by obj, rejected when the NOUN has Number=Plur.
  const Pattern p =
      pattern(block({{"V", Constraint::UPOS(lit("VERB"))}, {"N", Constraint::UPOS(re("NOUN"))}},
                    {edge("V", "N", "obj")}),
              {block({{"N", Constraint::Feature("Number", lit("Plur"))}})});

  // Guards `queue` and `done`.
  std::mutex mutex;
  std::condition_variable ready;
  // Trees with their index, in the order the reader made them.
  std::deque<std::pair<int, Tree>> queue;
  bool done = false;
  // Each tree's answer and match count, written by the worker that took it and read after the
  // joins.
  std::vector<int> answers(kTrees, -1);
  std::vector<size_t> counts(kTrees, 0);

  // The pool is made and used on this thread only; workers reach it through the trees.
  std::thread reader([&] {
    BytestringPool pool;
    for (int i = 0; i < kTrees; ++i) {
      const std::string unique = "w" + std::to_string(i);
      // Every fifth tree gets Plur, which the EXCEPT block rejects.
      const std::string number = i % 5 == 0 ? "Plur" : "Sing";
      // Word 1 is headed by word 0 as obj; it is a NOUN only when i % 3 == 2, so tree 2 is the
      // first to intern NOUN.
      Tree tree =
          make_tree({{unique, "VERB", kNoHead, "root"},
                     {unique + "x", i % 3 == 2 ? "NOUN" : "ADJ", 0, "obj", {{"Number", number}}}},
                    pool);
      // The pool was grown before the lock; only the queue is guarded.
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(i, std::move(tree));
      // Wakes one worker per tree.
      ready.notify_one();
    }
    // Sets `done` under the lock, then wakes every worker so each can see the queue drained.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ready.notify_all();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      while (true) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until a tree is queued or the reader is finished.
        ready.wait(lock, [&] { return done || !queue.empty(); });
        // Reached only when the reader is done and the queue is empty.
        if (queue.empty()) return;
        auto [i, tree] = std::move(queue.front());
        queue.pop_front();
        // Released before matching, so workers search concurrently while the reader interns.
        lock.unlock();
        // tree_matches reads the tree, which search_tree then takes over.
        const bool answer = tree_matches(tree, p);
        const size_t count = search_tree(std::move(tree), p).size();
        // Each index is written by the one worker that took that tree.
        answers[i] = answer;
        counts[i] = count;
      }
    });
  }
  reader.join();
  for (std::thread& t : workers)
    t.join();
  for (int i = 0; i < kTrees; ++i) {
    // A match only when the NOUN is present and its Number is Sing.
    const bool expected = i % 3 == 2 && i % 5 != 0;
    EXPECT_EQ(answers[i], expected) << "tree " << i;
    EXPECT_EQ(counts[i], expected ? 1u : 0u) << "tree " << i;
  }
}

// Sets the stop flag from the main thread while two endless searches run on others.
TEST(SearcherConcurrent, StopFlagSetFromAnotherThreadEndsTheSearch) {
  const Pathological p;
  std::atomic<bool> stop{false};
  // No bound on matches.
  const SearchLimits limits{SIZE_MAX, SIZE_MAX, &stop};
  // The matches held are bounded only to keep this test's memory small: the
  // bound lies far beyond what the search finds before the flag is set.
  const SearchLimits bounded{kMaxMatchesPerTree, kMaxMatchBytesPerTree, &stop};
  // Runs the full search on its own thread.
  auto all =
      std::async(std::launch::async, [&] { return search_tree(p.tree.clone(), p.every, bounded); });
  // The yes/no answer, on another thread, looks at every rejected solution.
  auto any =
      std::async(std::launch::async, [&] { return tree_matches(p.tree, p.rejected, limits); });
  // The searches may not have started yet; both must still see the flag and end.
  stop = true;
  // 60 seconds is a failure bound, far beyond what stopping needs.
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(any.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The search ended with Stopped, not a bound.
  Result<std::vector<Match>, SearchError> matches = all.get();
  ASSERT_FALSE(matches.ok());
  EXPECT_EQ(matches.error().kind, SearchError::Kind::Stopped);
  Result<bool, SearchError> answer = any.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, SearchError::Kind::Stopped);
}

}  // namespace
}  // namespace quorindale

// Takes the place of the C++ runtime's entry, which the compiler calls on the
// first use of each thread_local object with a destructor, in this binary's
// own code (the core is linked in statically), and passes the call on.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) noexcept {
  // A plain int without a destructor, so counting here registers nothing more.
  ++quorindale::t_destructors_registered;
  using Register = int (*)(void (*)(void*), void*, void*);
  // Finds the runtime's own function next in lookup order; static, so it is looked up once.
  static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  // The registration proceeds as it would without this function.
  return next(destructor, object, dso);
}
