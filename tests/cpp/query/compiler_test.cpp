/*
 * Tests query::compile_query and its steps by turning each compiled block back into text with
 * describe and comparing it with expected strings. One comparison thus checks variable numbering,
 * block order and constraint shapes together. Compiled regexes are checked through RE2 itself:
 * whole-field matching, one compiled object shared by copies and repeats, new objects after
 * recompile_regexes, and the size limits per expression and per query. Error cases fix which error
 * is reported when a query has several. One test compiles on several threads while they all match
 * with a shared regex.
 */
#include "query/compiler.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorindale {
namespace {

// A block as text: each variable with its test, in number order, then each
// stored edge.
std::string describe(const BasePattern& block) {
  std::string out;
  // Looping by index up to n_vars makes the text follow the compiler's numbering, so each expected
  // string also fixes that numbering.
  for (uint64_t i = 0; i < block.n_vars; ++i) {
    out += block.var_names[i] + ": " + to_string(block.var_constraints[i]) + "; ";
  }
  for (const EdgeConstraint& edge : block.edge_constraints)
    out += to_string(edge) + "; ";
  return out;
}

// A query that compiles gives "compiled: " and its MATCH block, so an unexpected success shows as
// a readable mismatch rather than a crash on error().
std::string compile_error(const std::string& query) {
  auto compiled = query::compile_query(query);
  if (compiled) return "compiled: " + describe(compiled->match_pattern);
  return to_string(compiled.error());
}

TEST(CompileQuery, MatchBlockShapes) {
  struct Case {
    std::string query;
    std::string match_block;
  };
  // An anonymous end makes no variable: `_ -> _` gives an empty block, and an edge with one `_`
  // end becomes a test on the named end, as `_ -[det]-> X` becomes IsChild(det). A labelled edge
  // also puts a DepRel test on its target, as with C.
  const std::vector<Case> cases = {
      {"MATCH { }", ""},
      {"MATCH { _ -> _ }", ""},
      {"MATCH { X [] }", "X: Any; "},
      {"MATCH { X [upos=\"NOUN\"] }", "X: UPOS(\"NOUN\"); "},
      {"MATCH { X [lemma=\"a\" & xpos=/N.*/ & form=\"b\"] }",
       "X: And(Lemma(\"a\"), XPOS(/N.*/), Form(\"b\")); "},
      {"MATCH { X [deprel!=\"obj\" & upos=\"VERB\"] }",
       "X: And(Not(DepRel(\"obj\")), UPOS(\"VERB\")); "},
      {"MATCH { X [feats.Number!=\"Sing\"] Y [misc.SpaceAfter!=/No/] }",
       "X: Not(Feature(Number, \"Sing\")); Y: Not(Misc(SpaceAfter, /No/)); "},
      {"MATCH { X [feats.PronType=\"Prs\" & misc.Gloss=\"a  b\" & form=\"\"] }",
       "X: And(Feature(PronType, \"Prs\"), Misc(Gloss, \"a  b\"), Form(\"\")); "},
      {R"(MATCH { X [lemma=/a\/b\d/] })", R"(X: Lemma(/a\/b\d/); )"},
      {"MATCH { A -> B; A -[nsubj:pass]-> C; A !-[obj]-> D; A !-> E; A << B; B < C }",
       "A: Any; B: Any; C: DepRel(\"nsubj:pass\"); D: Any; E: Any; A -> B; A -[nsubj:pass]-> C; "
       "A !-[obj]-> D; A !-> E; A << B; B < C; "},
      {"MATCH { _ -[det]-> X; Y -> _; _ !-> Z }",
       "X: IsChild(det); Y: HasChild; Z: Not(IsChild); "},
      // Declared variables are numbered in declaration order, before edge ends.
      {"MATCH { A -> C; C [] B [upos=\"X\"] A [] }", "C: Any; B: UPOS(\"X\"); A: Any; A -> C; "},
      {"MATCH { X -> Y; Y [upos=\"NOUN\"] X -> Y }", "Y: UPOS(\"NOUN\"); X: Any; X -> Y; X -> Y; "},
  };
  // ASSERT stops at the first case that fails to compile, since describe needs a compiled result.
  for (const Case& c : cases) {
    auto compiled = query::compile_query(c.query);
    ASSERT_TRUE(compiled.ok()) << c.query << "\n" << to_string(compiled.error());
    EXPECT_EQ(describe(compiled->match_pattern), c.match_block) << c.query;
  }
}

TEST(CompileQuery, BlocksInQueryOrder) {
  // Two blocks of each kind, interleaved, show that each kind keeps its own text order. An
  // extension block lists a MATCH variable only where it uses it (E2's block has no X).
  // result_names holds X, then each OPTIONAL block's new variables, and no EXCEPT variable.
  auto compiled = query::compile_query(
      "MATCH { X [] } OPTIONAL { X -> O1 } EXCEPT { X -> E1 } OPTIONAL { X -> O2 } EXCEPT { E2 [] "
      "}");
  ASSERT_TRUE(compiled.ok());
  ASSERT_EQ(compiled->except_patterns.size(), 2u);
  ASSERT_EQ(compiled->optional_patterns.size(), 2u);
  EXPECT_EQ(describe(compiled->except_patterns[0]), "X: Any; E1: Any; X -> E1; ");
  EXPECT_EQ(describe(compiled->except_patterns[1]), "E2: Any; ");
  EXPECT_EQ(describe(compiled->optional_patterns[0]), "X: Any; O1: Any; X -> O1; ");
  EXPECT_EQ(describe(compiled->optional_patterns[1]), "X: Any; O2: Any; X -> O2; ");
  EXPECT_EQ(*compiled->result_names, (std::vector<std::string>{"X", "O1", "O2"}));
}

TEST(CompileQuery, NumberingIsTheSameEveryTime) {
  // Eight declared names in reverse alphabetical order plus the edge-only R: the numbering must
  // follow declaration order, with R last, on each of the twenty runs.
  const std::string query = "MATCH { Z [] Y [] X [] W [] V [] U [] T [] S [] Z -> R }";
  auto first = query::compile_query(query);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->match_pattern.var_names,
            (std::vector<std::string>{"Z", "Y", "X", "W", "V", "U", "T", "S", "R"}));
  for (int run = 0; run < 20; ++run) {
    EXPECT_EQ(query::compile_query(query)->match_pattern.var_names, first->match_pattern.var_names);
  }
}

TEST(CompileQuery, RegexValuesMatchWholeFields) {
  // /a|/ is the alternation of "a" and the empty string.
  auto compiled = query::compile_query("MATCH { X [lemma=/a|b/ & form=/a|/] }");
  ASSERT_TRUE(compiled.ok());
  const Constraint& test = compiled->match_pattern.var_constraints[0];
  const re2::RE2& either = *test.members[0].value.compiled;
  const re2::RE2& a_or_empty = *test.members[1].value.compiled;
  EXPECT_EQ(test.members[0].value.text, "a|b");
  for (const char* value : {"a", "b"})
    EXPECT_TRUE(re2::RE2::PartialMatch(value, either)) << value;
  // PartialMatch alone would find "a" in "ab", so these rejections show the compiler anchors the
  // whole alternation: /a|b/ rejects "ab" and "", and /a|/ rejects "aa".
  for (const char* value : {"ab", "ba", "", "xb", "ax"})
    EXPECT_FALSE(re2::RE2::PartialMatch(value, either)) << value;
  for (const char* value : {"a", ""})
    EXPECT_TRUE(re2::RE2::PartialMatch(value, a_or_empty)) << value;
  for (const char* value : {"b", "aa"})
    EXPECT_FALSE(re2::RE2::PartialMatch(value, a_or_empty)) << value;
}

TEST(CompileQuery, CopiesShareCompiledExpressions) {
  auto compiled = query::compile_query("MATCH { X [lemma=/a+/] }");
  ASSERT_TRUE(compiled.ok());
  // The copy holds the very same RE2 object, compared by pointer, and the same uid.
  const Pattern copy = *compiled;
  EXPECT_EQ(copy.match_pattern.var_constraints[0].value.compiled.get(),
            compiled->match_pattern.var_constraints[0].value.compiled.get());
  EXPECT_EQ(copy.uid, compiled->uid);
}

// Every regex value of a pattern, in block order, members after their test.
void collect_regexes(const Constraint& constraint, std::vector<const ConstraintValue*>& out) {
  // Members are visited after their parent, so two patterns of the same shape give their regexes
  // in the same order and can be compared by index.
  if (constraint.value.kind == ConstraintValue::Kind::Regex) out.push_back(&constraint.value);
  for (const Constraint& member : constraint.members)
    collect_regexes(member, out);
}

std::vector<const ConstraintValue*> regexes_of(const Pattern& pattern) {
  std::vector<const ConstraintValue*> out;
  // For the query in SharesNoExpressionWithTheOriginal, the order MATCH, EXCEPT, OPTIONAL gives
  // a+, b|c, S.*, a+, x, so indices 0 and 3 are the repeated /a+/.
  std::vector<const BasePattern*> blocks{&pattern.match_pattern};
  for (const BasePattern& block : pattern.except_patterns)
    blocks.push_back(&block);
  for (const BasePattern& block : pattern.optional_patterns)
    blocks.push_back(&block);
  for (const BasePattern* block : blocks) {
    for (const Constraint& constraint : block->var_constraints)
      collect_regexes(constraint, out);
  }
  return out;
}

TEST(RecompileRegexes, SharesNoExpressionWithTheOriginal) {
  // Expressions in every block, nested in And and Not, on every field kind,
  // and one written twice.
  auto original = query::compile_query(
      "MATCH { X [lemma=/a+/ & form!=/b|c/]; Y [feats.Number=/S.*/]; X -> Y; }"
      " EXCEPT { X [upos=/a+/]; } OPTIONAL { Z [misc.Gloss=/x/]; X -> Z; }");
  ASSERT_TRUE(original.ok());
  // Pointers must all differ from the original's, while text, slot and RE2 pattern must stay
  // equal, so only the compiled objects are new.
  auto again = query::recompile_regexes(*original);
  ASSERT_TRUE(again.ok());
  const std::vector<const ConstraintValue*> before = regexes_of(*original);
  const std::vector<const ConstraintValue*> after = regexes_of(*again);
  ASSERT_EQ(before.size(), 5u);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i]->text);
    EXPECT_NE(after[i]->compiled.get(), before[i]->compiled.get());
    EXPECT_EQ(after[i]->text, before[i]->text);
    EXPECT_EQ(after[i]->slot, before[i]->slot);
    EXPECT_EQ(after[i]->compiled->pattern(), before[i]->compiled->pattern());
  }
  // The expression written twice is still compiled once.
  EXPECT_EQ(after[0]->compiled, after[3]->compiled);
  EXPECT_EQ(describe(again->match_pattern), describe(original->match_pattern));
  EXPECT_EQ(describe(again->except_patterns[0]), describe(original->except_patterns[0]));
  EXPECT_EQ(describe(again->optional_patterns[0]), describe(original->optional_patterns[0]));
  EXPECT_EQ(again->uid, original->uid);
  EXPECT_EQ(again->result_names, original->result_names);
}

TEST(CompileQuery, ErrorsAndTheirOrder) {
  // The expected text whenever an invalid /x(/ must win over the other fault in its query.
  const std::string x_invalid =
      "Query error: Invalid regex pattern 'x(': regex parse error:\n"
      "    x(\n     ^\nerror: unclosed group";
  struct Case {
    std::string query;
    std::string error;
  };
  // Single quotes are no constraint value, so the parse error points at 1:17, the first quote,
  // with 16 spaces before the caret. The last two cases carry RE2's own texts for look-around and
  // for an expression over the 10485760-byte limit.
  const std::vector<Case> cases = {
      {"MATCH { X [] Y [] X [upos=\"NOUN\"] }", "Query error: Duplicate variable: X"},
      // The repeated declaration's constraints compile before the name test.
      {"MATCH { X [] X [lemma=/x(/] }", x_invalid},
      // Constraints left to right, and the value before the key.
      {"MATCH { X [lemma=/x(/ & upos=/y(/] }", x_invalid},
      {"MATCH { X [feats.Case!=/x(/] }", x_invalid},
      // Blocks in text order, whatever their kind.
      {"MATCH { } OPTIONAL { X [lemma=/x(/] } EXCEPT { Y [] Y [] }", x_invalid},
      {"MATCH { } EXCEPT { Y [] Y [] } OPTIONAL { X [lemma=/x(/] }",
       "Query error: Duplicate variable: Y"},
      {"MATCH { X [] } EXCEPT { X -> Y } OPTIONAL { Y [upos=\"NOUN\"] }",
       "Query error: Variable 'Y' already defined in another EXCEPT/OPTIONAL block"},
      {"MATCH { } EXCEPT { Y [] } EXCEPT { Y [] }",
       "Query error: Variable 'Y' already defined in another EXCEPT/OPTIONAL block"},
      {"MATCH { } OPTIONAL { Y [] } OPTIONAL { Z -> Y }",
       "Query error: Variable 'Y' already defined in another EXCEPT/OPTIONAL block"},
      // The extension rule runs only after every block has compiled.
      {"MATCH { } EXCEPT { Y [] } EXCEPT { Y [] } OPTIONAL { X [lemma=/x(/] }", x_invalid},
      {"MATCH { X [upos='VERB'] }",
       "Query error:  --> 1:17\n  |\n1 | MATCH { X [upos='VERB'] }\n  | " + std::string(16, ' ') +
           "^---\n  |\n  = expected constraint_value"},
      {"MATCH { X [lemma=/a(?=b)/] }",
       "Query error: Invalid regex pattern 'a(?=b)': regex parse error:\n    a(?=b)\n     ^^^\n"
       "error: look-around is not supported"},
      {"MATCH { X [lemma=/\\pL{1000}/] }",
       "Query error: Invalid regex pattern '\\pL{1000}': Compiled regex exceeds size limit of "
       "10485760 bytes."},
  };
  // EXPECT rather than ASSERT, so every case is reported.
  for (const Case& c : cases) {
    EXPECT_EQ(compile_error(c.query), c.error) << c.query;
  }
}

TEST(CompileQuery, AcceptedVariableReuse) {
  const std::vector<std::string> accepted = {
      // A name used only by edges, before and after its declaration.
      "MATCH { X -> Y; Y [] ; Y -> Z; Z -> Y }",
      // MATCH variables in any number of other blocks.
      "MATCH { X [] } EXCEPT { X [upos=\"A\"] } EXCEPT { X [] } OPTIONAL { X [] } OPTIONAL { X -> "
      "_ }",
      // A new name many times within one block.
      "MATCH { X [] } OPTIONAL { Y [] X -> Y; Y -> X; Y << X }",
      // The anonymous end in several blocks.
      "MATCH { X -> _ } EXCEPT { _ -> X } OPTIONAL { X !-> _ } OPTIONAL { _ -[obj]-> X }",
  };
  for (const std::string& query : accepted) {
    auto compiled = query::compile_query(query);
    EXPECT_TRUE(compiled.ok()) << query << "\n" << to_string(compiled.error());
  }
}

TEST(QueryError, DisplayTexts) {
  // With only its line text and expected rule set, the syntax error is shown at 1:1 with the caret
  // under the first character.
  SyntaxError syntax;
  syntax.line_text = "x";
  syntax.expected = {Rule::match_block};
  struct Case {
    QueryError error;
    QueryError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {QueryError::ParseError(syntax), QueryError::Kind::ParseError,
       "Query error:  --> 1:1\n  |\n1 | x\n  | ^---\n  |\n  = expected match_block"},
      {QueryError::UnknownConstraintKey("colour"), QueryError::Kind::UnknownConstraintKey,
       "Query error: Unknown constraint key: colour"},
      {QueryError::DuplicateVariable("X"), QueryError::Kind::DuplicateVariable,
       "Query error: Duplicate variable: X"},
      {QueryError::NoMATCH(), QueryError::Kind::NoMATCH, "Query error: No MATCH block found"},
      {QueryError::DuplicateExtensionVariable("Y"), QueryError::Kind::DuplicateExtensionVariable,
       "Query error: Variable 'Y' already defined in another EXCEPT/OPTIONAL block"},
      {QueryError::InvalidRegex("a(", "why"), QueryError::Kind::InvalidRegex,
       "Query error: Invalid regex pattern 'a(': why"},
  };
  // One case per variant, in declaration order.
  ASSERT_EQ(cases.size(), static_cast<size_t>(QueryError::Kind::InvalidRegex) + 1);
  // Matching each kind's value to its index, together with the size assert above, makes the cases
  // cover every Kind from 0 to InvalidRegex once, in declaration order.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.kind, cases[i].kind);
    EXPECT_EQ(to_string(cases[i].error), cases[i].text);
  }
}

TEST(CompileSteps, UnknownKeyComesAfterTheValue) {
  // The grammar admits only the five keys, so the step is fed a hand-made
  // node whose key the compiler does not know.
  auto parsed = QueryParser::parse(Rule::regular_constraint, "lemma=\"a\"");
  ASSERT_TRUE(parsed.ok());
  ParseNode node = parsed->front();
  // children[0] is the key of the parsed constraint; renaming it gives a key the grammar cannot
  // produce.
  node.children[0].text = "colour";
  QueryRegexes regexes;
  EXPECT_EQ(to_string(query::compile_regular_constraint(node, regexes).error()),
            "Query error: Unknown constraint key: colour");
  auto bad_value = QueryParser::parse(Rule::regular_constraint, "lemma=/(/");
  ASSERT_TRUE(bad_value.ok());
  node = bad_value->front();
  // With both an unknown key and an invalid regex in one node, the regex error is returned, so the
  // value compiles before the key is looked up.
  node.children[0].text = "colour";
  EXPECT_EQ(query::compile_regular_constraint(node, regexes).error().kind,
            QueryError::Kind::InvalidRegex);
}

TEST(CompileSteps, ExtensionCheckVisitsExceptThenOptional) {
  auto block = [](std::vector<std::string> names) {
    std::vector<PatternVar> vars;
    for (std::string& name : names)
      vars.push_back({std::move(name), Constraint::Any()});
    return BasePattern::with_constraints(std::move(vars), {});
  };
  const BasePattern match = block({"M"});
  // B is met first in the EXCEPT block, then again in the OPTIONAL block,
  // before A's repeat in the later OPTIONAL block.
  auto error = query::validate_unique_extension_variables(match, {block({"M", "B"})},
                                                          {block({"A", "B"}), block({"A"})});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name, "B");
  // M is in both extension blocks but belongs to MATCH, and no other name repeats, so no error
  // comes back.
  EXPECT_FALSE(
      query::validate_unique_extension_variables(match, {block({"M", "A"})}, {block({"M", "B"})}));
}

TEST(CompileQuery, RepeatedExpressionsAreCompiledOnce) {
  std::string text = "MATCH {";
  // At about 2 MB per copy (the next test's figure), 2000 separate compilations would exceed the
  // query budget many times over. The query compiles, and its first and last constraints hold one
  // object, only because the expression is shared.
  for (int i = 0; i < 2000; ++i)
    text += " X" + std::to_string(i) + " [lemma=/\\pL{100}/]";
  text += " }";
  auto compiled = query::compile_query(text);
  ASSERT_TRUE(compiled.ok());
  const auto& constraints = compiled->match_pattern.var_constraints;
  EXPECT_EQ(constraints.front().value.compiled, constraints.back().value.compiled);
}

TEST(CompileQuery, ManyCostlyExpressionsExceedTheQueryBudget) {
  // Each \pL{n} compiles to about 2 MB; distinct ones cannot be shared.
  std::string text = "MATCH {";
  // Forty distinct sizes, 100 to 139, each under the per-expression limit, add up to about 80 MB.
  // That is past the 41943040-byte total, which is reported as InvalidRegex with its own message.
  for (int i = 0; i < 40; ++i)
    text += " X" + std::to_string(i) + " [lemma=/\\pL{" + std::to_string(100 + i) + "}/]";
  text += " }";
  auto compiled = query::compile_query(text);
  ASSERT_FALSE(compiled.ok());
  EXPECT_EQ(compiled.error().kind, QueryError::Kind::InvalidRegex);
  EXPECT_EQ(compiled.error().message,
            "Compiled regexes of this query exceed the total size limit of 41943040 bytes.");
}

TEST(CompileQuery, ConcurrentCompileAndMatch) {
  // Under whole-field matching, \w+ed accepts "walked" but not "walk".
  auto shared = query::compile_query("MATCH { X [form=/\\w+ed/] }");
  ASSERT_TRUE(shared.ok());
  const re2::RE2& regex = *shared->match_pattern.var_constraints[0].value.compiled;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Odd i tests "walked" and even i tests "walk", so a hit is expected exactly when i is
        // odd.
        const bool hit = re2::RE2::PartialMatch(i % 2 ? "walked" : "walk", regex);
        if (hit != (i % 2 == 1)) ++mismatches;
        // Thread t compiles its own query at i = t, t+100, up to t+400, so compiles on some
        // threads overlap matches with the shared regex on the others.
        if (i % 100 == t) {
          auto own = query::compile_query("MATCH { X [lemma=/ä+|b/] } EXCEPT { X -> Y }");
          if (!own.ok()) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quorindale
