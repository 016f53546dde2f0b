/*
 * Tests how blocks of node and edge constraints become BasePattern values and how make_pattern
 * links blocks into one Pattern. merge_constraints combines two node tests. with_constraints
 * numbers variables in first-seen order, declared constraints before edge ends. It turns edges
 * with an anonymous end into node tests, adds a DepRel test to the target of a positive labelled
 * edge, and indexes the remaining edges by both ends. make_pattern counts literal and regex slots,
 * maps except and optional variables back to match variables, and builds the shared result-name
 * list. edge and lit come from pattern_builders.hpp.
 */
#include "query/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pattern_builders.hpp"

namespace quorindale {
namespace {

std::string test_of(const BasePattern& block, const std::string& name) {
  // at() throws for an unknown name, so asking about a variable the block never registered fails
  // the test.
  return to_string(block.var_constraints.at(block.var_ids.at(name)));
}

TEST(MergeConstraints, RulesInOrder) {
  const Constraint u = Constraint::UPOS(lit("NOUN"));
  const Constraint l = Constraint::Lemma(lit("x"));
  const Constraint f = Constraint::Form(lit("y"));
  const Constraint and_ul = Constraint::And({u, l});
  const Constraint and_f = Constraint::And({f});
  struct Case {
    Constraint a;
    Constraint b;
    std::string expected;
  };
  // The cases trace the rule order. Any on either side yields the other constraint. Two Ands
  // concatenate. An And takes a plain constraint as its last member from either side, so f +
  // and_ul still ends with Form. A Not is never flattened. Two plain constraints form a new And,
  // and duplicates are kept rather than removed.
  const std::vector<Case> cases = {
      {u, Constraint::Any(), R"(UPOS("NOUN"))"},
      {Constraint::Any(), l, R"(Lemma("x"))"},
      {and_ul, and_f, R"(And(UPOS("NOUN"), Lemma("x"), Form("y")))"},
      {and_ul, f, R"(And(UPOS("NOUN"), Lemma("x"), Form("y")))"},
      {f, and_ul, R"(And(UPOS("NOUN"), Lemma("x"), Form("y")))"},
      {u, l, R"(And(UPOS("NOUN"), Lemma("x")))"},
      {Constraint::Not(and_ul), f, R"(And(Not(And(UPOS("NOUN"), Lemma("x"))), Form("y")))"},
      {u, u, R"(And(UPOS("NOUN"), UPOS("NOUN")))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(merge_constraints(c.a, c.b)), c.expected)
        << to_string(c.a) << " + " << to_string(c.b);
  }
}

TEST(BasePattern, EmptyBlockAndDoublyAnonymousEdge) {
  const BasePattern empty = BasePattern::with_constraints({}, {});
  EXPECT_EQ(empty.n_vars, 0u);
  const BasePattern anon = BasePattern::with_constraints({}, {edge("_", "_")});
  // An edge with both ends "_" registers no variable and leaves no edge constraint.
  EXPECT_EQ(anon.n_vars, 0u);
  EXPECT_TRUE(anon.edge_constraints.empty());
}

TEST(BasePattern, LabelledEdgeNarrowsItsTarget) {
  const BasePattern block = BasePattern::with_constraints({{"X", Constraint::UPOS(lit("NOUN"))}},
                                                          {edge("A", "X", "nsubj")});
  // DepRel("nsubj") is appended after X's declared test.
  EXPECT_EQ(test_of(block, "X"), R"(And(UPOS("NOUN"), DepRel("nsubj")))");
  // A appears only as an edge source, so it gets Any.
  EXPECT_EQ(test_of(block, "A"), "Any");
  EXPECT_EQ(block.n_vars, 2u);
  // X comes first because declared constraints are numbered before edge ends.
  EXPECT_EQ(block.var_names, (std::vector<std::string>{"X", "A"}));
}

TEST(BasePattern, TwoConstraintsThenTwoLabelsGiveFourMembers) {
  const BasePattern block = BasePattern::with_constraints(
      {{"X", Constraint::And({Constraint::UPOS(lit("N")), Constraint::Lemma(lit("l"))})}},
      {edge("A", "X", "l1"), edge("B", "X", "l2")});
  // The declared And and both labels' DepRel tests flatten into one And of four, in edge order.
  EXPECT_EQ(test_of(block, "X"), R"(And(UPOS("N"), Lemma("l"), DepRel("l1"), DepRel("l2")))");
}

TEST(BasePattern, UndeclaredTargetTakesTheDeprelTestAlone) {
  const BasePattern block =
      BasePattern::with_constraints({}, {edge("A", "B"), edge("C", "B", "obj")});
  // The unlabelled edge adds nothing, so the one DepRel stands alone without an And around it.
  EXPECT_EQ(test_of(block, "B"), R"(DepRel("obj"))");
}

TEST(BasePattern, AnonymousEndsBecomeNodeTests) {
  struct Case {
    EdgeConstraint e;
    std::string var;
    std::string expected;
  };
  // An anonymous source gives IsChild on the target, and an anonymous target gives HasChild on the
  // source. A label appears in parentheses, and a negated edge wraps the test in Not.
  const std::vector<Case> cases = {
      {edge("_", "X"), "X", "IsChild"},
      {edge("_", "X", "obj"), "X", "IsChild(obj)"},
      {edge("_", "X", {}, true), "X", "Not(IsChild)"},
      {edge("_", "X", "det", true), "X", "Not(IsChild(det))"},
      {edge("X", "_"), "X", "HasChild"},
      {edge("X", "_", "det"), "X", "HasChild(det)"},
      {edge("X", "_", "det", true), "X", "Not(HasChild(det))"},
  };
  for (const Case& c : cases) {
    const BasePattern block = BasePattern::with_constraints({}, {c.e});
    EXPECT_EQ(test_of(block, c.var), c.expected) << to_string(c.e);
    // Once turned into a node test, the edge itself is dropped.
    EXPECT_TRUE(block.edge_constraints.empty());
  }
  const BasePattern twice = BasePattern::with_constraints({}, {edge("X", "_"), edge("X", "_")});
  // Repeated anonymous edges are not deduplicated; each adds its own HasChild.
  EXPECT_EQ(test_of(twice, "X"), "And(HasChild, HasChild)");
}

TEST(BasePattern, NegatedLabelledEdgeAddsNoNodeTest) {
  const BasePattern block = BasePattern::with_constraints({}, {edge("A", "B", "obj", true)});
  // A negated label says nothing certain about B's own deprel, so no node test is added and the
  // edge is kept.
  EXPECT_EQ(test_of(block, "B"), "Any");
  ASSERT_EQ(block.edge_constraints.size(), 1u);
  EXPECT_EQ(to_string(block.edge_constraints[0]), "A !-[obj]-> B");
}

TEST(BasePattern, EdgesAreIndexedByBothEnds) {
  const BasePattern block =
      BasePattern::with_constraints({}, {edge("A", "B"), edge("A", "B"), edge("A", "A")});
  const uint64_t a = block.var_ids.at("A");
  const uint64_t b = block.var_ids.at("B");
  // Edge indices follow input order, and the self-loop A->A (edge 2) counts as one of A's outgoing
  // edges.
  EXPECT_EQ(block.out_edges[a], (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(block.in_edges[b], (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(block.in_edges[a], (std::vector<uint64_t>{2}));
  // A has four incident entries: three outgoing (edges 0, 1, 2) and one incoming for the
  // self-loop.
  ASSERT_EQ(block.incident_edges[a].size(), 4u);
  EXPECT_EQ(block.incident_edges[a][2].direction, DirectedEdge::Direction::Out);
  EXPECT_EQ(block.incident_edges[a][3].direction, DirectedEdge::Direction::In);
  EXPECT_EQ(block.incident_edges[a][3].edge, 2u);
  // edge_ends holds the (source, target) pair, so a self-loop gives (a, a).
  EXPECT_EQ(block.edge_ends[2], std::make_pair(a, a));
}

TEST(BasePattern, PrecedenceRegistersBothEnds) {
  const BasePattern block = BasePattern::with_constraints(
      {}, {edge("A", "B", {}, false, RelationType::Precedes),
           edge("A", "B", {}, false, RelationType::ImmediatelyPrecedes)});
  // Precedence relations register both ends as variables and stay as edge constraints.
  EXPECT_EQ(block.n_vars, 2u);
  EXPECT_EQ(to_string(block.edge_constraints[0]), "A << B");
  // Precedes prints "<<" and ImmediatelyPrecedes prints "<".
  EXPECT_EQ(to_string(block.edge_constraints[1]), "A < B");
}

TEST(MakePattern, NumbersSlotsAndLinksBlocks) {
  BasePattern match = BasePattern::with_constraints(
      {{"V", Constraint::Feature("Mood", lit("Ind"))}, {"N", Constraint::UPOS(lit("NOUN"))}},
      {edge("V", "N", "obj")});
  BasePattern except = BasePattern::with_constraints({{"D", Constraint::Any()}}, {edge("N", "D")});
  const Pattern pattern = make_pattern(std::move(match), {std::move(except)}, {});
  // Mood, Ind, NOUN, the deprel test obj, the edge label obj.
  EXPECT_EQ(pattern.n_literal_slots, 5u);
  EXPECT_EQ(pattern.n_regex_slots, 0u);
  const BasePattern& e = pattern.except_patterns[0];
  // D exists only in the except block, so it maps to kNoVar. N maps to the match block's id for N.
  EXPECT_EQ(e.match_var_ids[e.var_ids.at("D")], kNoVar);
  EXPECT_EQ(e.match_var_ids[e.var_ids.at("N")], pattern.match_pattern.var_ids.at("N"));
  // Result names are the match block's variables in their numbering order.
  EXPECT_EQ(*pattern.result_names, (std::vector<std::string>{"V", "N"}));
  const Pattern copy = pattern;
  // A copy keeps its uid, while a separate make_pattern call gets a different one.
  EXPECT_EQ(copy.uid, pattern.uid);
  EXPECT_NE(make_pattern(BasePattern(), {}, {}).uid, pattern.uid);
}

TEST(MakePattern, ResultNamesAppendOptionalVariables) {
  BasePattern match = BasePattern::with_constraints({{"A", Constraint::Any()}}, {});
  BasePattern first = BasePattern::with_constraints({}, {edge("A", "B"), edge("B", "C")});
  BasePattern second = BasePattern::with_constraints({{"D", Constraint::Any()}}, {edge("D", "A")});
  const Pattern pattern = make_pattern(std::move(match), {}, {std::move(first), std::move(second)});
  // Variables new to each optional block are appended after the match variables, block by block.
  EXPECT_EQ(*pattern.result_names, (std::vector<std::string>{"A", "B", "C", "D"}));
  // The first block numbers A, B, C as 0, 1, 2, and they land at result positions 0, 1, 2.
  EXPECT_EQ(pattern.optional_patterns[0].result_var_ids, (std::vector<uint64_t>{0, 1, 2}));
  // The second block numbers D before A, so its ids map to 3 (the new D) and 0 (A from the match
  // block).
  EXPECT_EQ(pattern.optional_patterns[1].result_var_ids, (std::vector<uint64_t>{3, 0}));
}

}  // namespace
}  // namespace quorindale
