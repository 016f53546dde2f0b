/*
 * Tests the query parser. Each case parses text from a start rule, then checks the outcome against
 * exact strings: a rendered tree dump, a rejection, node spans and offsets, or the rendered syntax
 * error. parse_dump and syntax_error_text both parse from Rule::query and fold success or failure
 * into one string, so one table row can compare either outcome. find walks a parse tree in
 * pre-order to pick out a single node by rule. The rule enum's names, numeric values and one-byte
 * size are pinned as well.
 */
#include "query/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorindale {
namespace {

// The dump of the parse of `text` from `query`, or the rendered error.
std::string parse_dump(const std::string& text) {
  // On success the result holds the parsed nodes, and front() is the root that the dump renders.
  auto parsed = QueryParser::parse(Rule::query, text);
  // The "error:\n" prefix keeps a rendered error from ever equalling an expected dump, so an
  // unexpected failure shows its message in the test output.
  if (!parsed) return "error:\n" + to_string(parsed.error());
  return dump(parsed->front());
}

// This is the mirror of parse_dump. A query expected to fail that parses instead returns "parsed:
// " plus its dump, so the mismatch shows the tree it got.
std::string syntax_error_text(const std::string& text) {
  auto parsed = QueryParser::parse(Rule::query, text);
  if (parsed) return "parsed: " + dump(parsed->front());
  return to_string(parsed.error());
}

// The first node of `rule` in pre-order, or nullptr.
const ParseNode* find(const ParseNode& node, Rule rule) {
  // The node itself is checked before its children, so an ancestor matching `rule` wins over any
  // descendant.
  if (node.rule == rule) return &node;
  for (const ParseNode& child : node.children) {
    if (const ParseNode* found = find(child, rule)) return found;
  }
  return nullptr;
}

// Both names and numeric values are pinned: constraint_value is 20, COMMENT is 32, and Rule fits
// in one byte. Adding or reordering rules ahead of these changes the numbers and fails here.
TEST(RuleNames, InEnumOrder) {
  EXPECT_EQ(rule_name(Rule::EOI), "EOI");
  EXPECT_EQ(rule_name(Rule::query), "query");
  EXPECT_EQ(rule_name(Rule::constraint_value), "constraint_value");
  EXPECT_EQ(rule_name(Rule::regex_inner), "regex_inner");
  EXPECT_EQ(rule_name(Rule::COMMENT), "COMMENT");
  EXPECT_EQ(static_cast<int>(Rule::constraint_value), 20);
  EXPECT_EQ(static_cast<int>(Rule::COMMENT), 32);
  EXPECT_EQ(sizeof(Rule), 1u);
}

// A dump prints leaf rules with their quoted text and inner rules with their children in
// parentheses. A rule with no children prints bare, as "match_block" does for "MATCH {}". The
// cases show several rules. Whitespace, "//" and "#" comments are skipped. A newline may sit
// inside a string literal. Escaped slashes stay in regex_inner. Keywords like MATCH serve as
// identifiers inside a block. A trailing ";" leaves no node.
TEST(QueryParser, TreeShapes) {
  struct Case {
    std::string query;
    std::string dump;
  };
  const std::vector<Case> cases = {
      {"MATCH {}", "query(match_block, EOI)"},
      {"MATCH{X[]}",
       R"(query(match_block(statement(node_decl(ident "X", constraint_list))), EOI))"},
      {"  \n// opening comment\n\t MATCH{X[]} # closing comment",
       R"(query(match_block(statement(node_decl(ident "X", constraint_list))), EOI))"},
      {"MATCH { X [lemma=/a/ & upos=/N.*/] X->Y; Y<<Z }",
       "query(match_block("
       "statement(node_decl(ident \"X\", constraint_list("
       "constraint(regular_constraint(constraint_key \"lemma\", constraint_op \"=\", "
       "constraint_value(regex_literal(regex_inner \"a\")))), "
       "constraint(regular_constraint(constraint_key \"upos\", constraint_op \"=\", "
       "constraint_value(regex_literal(regex_inner \"N.*\"))))))), "
       "statement(edge_decl(edge_ident \"X\", edge_op(unlabeled_edge), edge_ident \"Y\")), "
       "statement(precedence_decl(ident \"Y\", precedence_op \"<<\", ident \"Z\"))), EOI)"},
      {"MATCH { X -[nsubj:pass]-> Y }",
       R"(query(match_block(statement(edge_decl(edge_ident "X", edge_op(labeled_edge(edge_label "nsubj:pass")), edge_ident "Y"))), EOI))"},
      {"MATCH { X !-[ obj ]-> _ }",
       R"(query(match_block(statement(edge_decl(edge_ident "X", edge_op(neg_labeled_edge(edge_label "obj")), edge_ident "_"))), EOI))"},
      {"MATCH { X !-> Y }",
       R"(query(match_block(statement(edge_decl(edge_ident "X", edge_op(neg_unlabeled_edge), edge_ident "Y"))), EOI))"},
      {"MATCH { X < Y }",
       R"(query(match_block(statement(precedence_decl(ident "X", precedence_op "<", ident "Y"))), EOI))"},
      {"MATCH { X [ feats . Number != /Sing/ & misc.SpaceAfter=\"No\" ] }",
       "query(match_block(statement(node_decl(ident \"X\", constraint_list("
       "constraint(feature_constraint(feature_key \"Number\", constraint_op \"!=\", "
       "constraint_value(regex_literal(regex_inner \"Sing\")))), "
       "constraint(misc_constraint(feature_key \"SpaceAfter\", constraint_op \"=\", "
       "constraint_value(string_literal(string_inner \"No\")))))))), EOI)"},
      {"MATCH { X [form=\"two\nlines\"] }",
       "query(match_block(statement(node_decl(ident \"X\", constraint_list(constraint("
       "regular_constraint(constraint_key \"form\", constraint_op \"=\", constraint_value("
       "string_literal(string_inner \"two\nlines\")))))))), EOI)"},
      {R"(MATCH { X [lemma=/a\/b/] })",
       R"(query(match_block(statement(node_decl(ident "X", constraint_list(constraint(regular_constraint(constraint_key "lemma", constraint_op "=", constraint_value(regex_literal(regex_inner "a\/b")))))))), EOI))"},
      {"MATCH { X [lemma=\"\" & form=/é#x\\/\\/ # x/] }",
       "query(match_block(statement(node_decl(ident \"X\", constraint_list("
       "constraint(regular_constraint(constraint_key \"lemma\", constraint_op \"=\", "
       "constraint_value(string_literal(string_inner \"\")))), "
       "constraint(regular_constraint(constraint_key \"form\", constraint_op \"=\", "
       "constraint_value(regex_literal(regex_inner \"é#x\\/\\/ # x\")))))))), EOI)"},
      {"MATCH {} EXCEPT {} OPTIONAL {} EXCEPT {}",
       "query(match_block, except_block, optional_block, except_block, EOI)"},
      {"MATCH { A [] B [] A -> B }",
       R"(query(match_block(statement(node_decl(ident "A", constraint_list)), statement(node_decl(ident "B", constraint_list)), statement(edge_decl(edge_ident "A", edge_op(unlabeled_edge), edge_ident "B"))), EOI))"},
      {"MATCH { X []; }",
       R"(query(match_block(statement(node_decl(ident "X", constraint_list))), EOI))"},
      {"MATCH { lemma [] MATCH -> lemma }",
       R"(query(match_block(statement(node_decl(ident "lemma", constraint_list)), statement(edge_decl(edge_ident "MATCH", edge_op(unlabeled_edge), edge_ident "lemma"))), EOI))"},
  };
  for (const Case& c : cases) {
    // Streaming the query names the failing case in the test output.
    EXPECT_EQ(parse_dump(c.query), c.dump) << c.query;
  }
}

TEST(QueryParser, RejectsWhatTheGrammarLacks) {
  // Each input breaks one rule that TreeShapes relies on. Examples are an operator that is too
  // long or split in two, a backslash or missing close quote in a string, an empty or
  // unescaped-slash regex, a doubled ";", blocks out of order or a repeated MATCH, a lowercase or
  // extended keyword, and an identifier that is "_", starts with a digit or holds non-ASCII.
  // Others are single quotes, a form feed or non-breaking space as whitespace, a missing "&", and
  // a block keyword without its braces.
  const std::vector<std::string> rejected = {
      "MATCH { X <<< Y }",
      "MATCH { X < < Y }",
      "MATCH { X [lemma=\"a\\b\"] }",
      "MATCH { X [lemma=\"open] }",
      "MATCH { X [lemma = //] }",
      "MATCH { X [];; }",
      "EXCEPT { } MATCH { }",
      "MATCH { } MATCH { }",
      "match { }",
      "MATCH { _ [] }",
      "MATCH { 1X [] }",
      "MATCH { Xé [] }",
      "MATCH { X [upos='VERB'] }",
      "MATCH { X [lemma=/a/b/] }",
      "MATCH {\f}",
      "MATCH {\xC2\xA0}",
      "MATCH { X [lemma=/a/ upos=/b/] }",
      "MATCH { X - > Y }",
      "MATCH { X -[obj] -> Y }",
      "MATCH { X [feats.1a=\"b\"] }",
      "MATCH { X [lemma==\"a\"] }",
      "MATCHX { }",
      "MATCH { } EXCEPT",
  };
  for (const std::string& query : rejected) {
    EXPECT_FALSE(QueryParser::parse(Rule::query, query).ok()) << query;
  }
}

TEST(QueryParser, NodeTextsKeepInnerSeparators) {
  // The spaces inside each bracket probe where node texts start and end.
  const std::string text = "MATCH { X [lemma=\"a\" ] Y [ ] Z [form=\"b\" & upos=\"c\" ] }";
  auto parsed = QueryParser::parse(Rule::query, text);
  ASSERT_TRUE(parsed.ok());
  const ParseNode& root = parsed->front();
  EXPECT_EQ(root.text, text);
  // root.children[0] is match_block, and its children are the statements. Below, each statement's
  // child 0 is its node_decl, and the node_decl's child 1 is its constraint_list.
  const auto& statements = root.children[0].children;
  ASSERT_EQ(statements.size(), 3u);
  // Without ";" a statement's text runs over the separator after its "]".
  EXPECT_EQ(statements[0].children[0].text, "X [lemma=\"a\" ] ");
  // A list of one constraint keeps the separator after it; the separator
  // before a failed "&" repetition is given back.
  EXPECT_EQ(statements[0].children[0].children[1].text, "lemma=\"a\" ");
  // Across "&" the list ends at the last constraint's closing quote, so the space before "]" is
  // left out, unlike the one-constraint case above.
  EXPECT_EQ(statements[2].children[0].children[1].text, "form=\"b\" & upos=\"c\"");
  const ParseNode& empty_list = statements[1].children[0].children[1];
  EXPECT_EQ(empty_list.text, "");
  // An empty list is a zero-width node placed after the skipped space. "[ ]" starts at its "[",
  // and +2 lands on "]".
  EXPECT_EQ(empty_list.begin, text.find("[ ]") + 2);
  const ParseNode& eoi = root.children.back();
  EXPECT_EQ(eoi.rule, Rule::EOI);
  // EOI is a zero-width node at text.size(), one past the last byte.
  EXPECT_EQ(eoi.begin, text.size());
  EXPECT_EQ(eoi.text, "");
}

TEST(QueryParser, OtherStartRulesMatchAPrefix) {
  // From a start rule other than query no EOI is required, so the trailing " rest" is left
  // unparsed rather than rejected.
  auto parsed = QueryParser::parse(Rule::constraint, "feats.Case = \"Nom\" rest");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(
      dump(parsed->front()),
      R"(constraint(feature_constraint(feature_key "Case", constraint_op "=", constraint_value(string_literal(string_inner "Nom")))))");
  // The node text stops at the closing quote; the space before "rest" is not included.
  EXPECT_EQ(parsed->front().text, "feats.Case = \"Nom\"");
}

// A rendering has " --> line:column", a gutter, the offending line, then a caret line. The caret
// line carries one blank per preceding column and then "^---", and the last line reads "=
// expected" with the rule names. Two names are joined by "or"; three take commas and ", or".
TEST(SyntaxError, Renderings) {
  struct Case {
    std::string query;
    std::string rendering;
  };
  const std::vector<Case> cases = {
      {"", " --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected match_block"},
      {"   ", " --> 1:4\n  |\n1 |    \n  |    ^---\n  |\n  = expected match_block"},
      {"match {}", " --> 1:1\n  |\n1 | match {}\n  | ^---\n  |\n  = expected match_block"},
      {"MATCH { X [upos='VERB'] }", " --> 1:17\n  |\n1 | MATCH { X [upos='VERB'] }\n  | " +
                                        std::string(16, ' ') +
                                        "^---\n  |\n  = expected constraint_value"},
      {"MATCH { X [lemma=\"a\\b\"] }", " --> 1:18\n  |\n1 | MATCH { X [lemma=\"a\\b\"] }\n  | " +
                                           std::string(17, ' ') +
                                           "^---\n  |\n  = expected constraint_value"},
      {"MATCH { X [lemma=\"open] }", " --> 1:18\n  |\n1 | MATCH { X [lemma=\"open] }\n  | " +
                                         std::string(17, ' ') +
                                         "^---\n  |\n  = expected constraint_value"},
      {"MATCH { X [] Y }", " --> 1:16\n  |\n1 | MATCH { X [] Y }\n  | " + std::string(15, ' ') +
                               "^---\n  |\n  = expected edge_op or precedence_op"},
      {"MATCH {", " --> 1:8\n  |\n1 | MATCH {\n  |        ^---\n  |\n  = expected statement"},
      {"MATCH { X [lemma=/a/]; ; }", " --> 1:24\n  |\n1 | MATCH { X [lemma=/a/]; ; }\n  | " +
                                         std::string(23, ' ') +
                                         "^---\n  |\n  = expected statement"},
      {"MATCH { } garbage", " --> 1:11\n  |\n1 | MATCH { } garbage\n  | " + std::string(10, ' ') +
                                "^---\n  |\n  = expected EOI, except_block, or optional_block"},
      {"MATCH { } EXCEPT", " --> 1:11\n  |\n1 | MATCH { } EXCEPT\n  | " + std::string(10, ' ') +
                               "^---\n  |\n  = expected EOI, except_block, or optional_block"},
      {"MATCH { X [lemma=/a/ upos=/b/] }",
       " --> 1:12\n  |\n1 | MATCH { X [lemma=/a/ upos=/b/] }\n  | " + std::string(11, ' ') +
           "^---\n  |\n  = expected feature_constraint or misc_constraint"},
      {"MATCH { X [feats=/a/] }", " --> 1:12\n  |\n1 | MATCH { X [feats=/a/] }\n  | " +
                                      std::string(11, ' ') + "^---\n  |\n  = expected constraint"},
      {"MATCH { _ [] }", " --> 1:11\n  |\n1 | MATCH { _ [] }\n  | " + std::string(10, ' ') +
                             "^---\n  |\n  = expected edge_op"},
      {"MATCH { X <<< Y }", " --> 1:13\n  |\n1 | MATCH { X <<< Y }\n  | " + std::string(12, ' ') +
                                "^---\n  |\n  = expected ident"},
      {"MATCH {" + std::string(10, '\n') + "X [] Y }",
       "  --> 11:8\n   |\n11 | X [] Y }\n   |        ^---\n   |\n   = expected edge_op or "
       "precedence_op"},
      {"MATCH {\r\n  X [lemma=/a/ upos=/b/]\r\n}\r\n",
       " --> 2:6\n  |\n2 |   X [lemma=/a/ upos=/b/]\n  |      ^---\n  |\n  = expected "
       "feature_constraint or misc_constraint"},
      {"MATCH {\n\tX [lemma=/a/ upos=/b/] }",
       " --> 2:5\n  |\n2 | \tX [lemma=/a/ upos=/b/] }\n  | \t   ^---\n  |\n  = expected "
       "feature_constraint or misc_constraint"},
      // A multi-byte character is one column and one underline blank.
      {"MATCH { X [lemma=\"é\"] Y }", " --> 1:25\n  |\n1 | MATCH { X [lemma=\"é\"] Y }\n  | " +
                                          std::string(24, ' ') +
                                          "^---\n  |\n  = expected edge_op or precedence_op"},
  };
  for (const Case& c : cases) {
    // Each rendering must match exactly, including gutter spaces and newlines.
    EXPECT_EQ(syntax_error_text(c.query), c.rendering) << c.query;
  }
}

TEST(SyntaxError, FieldsOfTheError) {
  // The text after "Y" is "\n}". The error lands at the "}" past the skipped newline, not right
  // after "Y".
  auto parsed = QueryParser::parse(Rule::query, "MATCH {\n  X [] Y\n}");
  ASSERT_FALSE(parsed.ok());
  const SyntaxError& error = parsed.error();
  EXPECT_EQ(error.position, 17u);
  EXPECT_EQ(error.line, 3u);
  EXPECT_EQ(error.column, 1u);
  EXPECT_EQ(error.line_text, "}");
  // Expected rules are listed in this order, which matches the "edge_op or precedence_op" wording
  // of the rendering.
  EXPECT_EQ(error.expected, (std::vector<Rule>{Rule::edge_op, Rule::precedence_op}));
}

TEST(QueryParser, AnyBytesAreSafe) {
  // Invalid UTF-8 inside a value is taken byte by byte; outside a value it
  // is a syntax error located by its byte.
  // The nodes point into the text, so it must outlive them.
  const std::string inside_text = "MATCH { X [form=\"\xFF\xC3\"] }";
  auto inside = QueryParser::parse(Rule::query, inside_text);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(find(inside->front(), Rule::string_inner)->text, "\xFF\xC3");
  const std::string outside_text = "MATCH { \xFF }";
  auto outside = QueryParser::parse(Rule::query, outside_text);
  ASSERT_FALSE(outside.ok());
  // 8 is the byte offset of "\xFF", right after "MATCH { ".
  EXPECT_EQ(outside.error().position, 8u);
  const char with_nul[] = "MATCH { X [form=\"a\0b\"] }";
  // Dropping the array's terminating NUL with sizeof minus 1 keeps the embedded "\0" and the bytes
  // after it in the std::string.
  const std::string nul_text(with_nul, sizeof with_nul - 1);
  auto nul = QueryParser::parse(Rule::query, nul_text);
  ASSERT_TRUE(nul.ok());
  // The NUL is kept inside string_inner as a byte rather than ending the value.
  EXPECT_EQ(find(nul->front(), Rule::string_inner)->text, std::string("a\0b", 3));
}

}  // namespace
}  // namespace quorindale
