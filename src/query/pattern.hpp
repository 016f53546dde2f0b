// The pattern model: a compiled query as constraint graphs.
//
// A Pattern holds one BasePattern for the MATCH block and one per EXCEPT and
// OPTIONAL block. A BasePattern numbers its block's variables, holds one node
// test (Constraint) per variable and the block's edges (EdgeConstraint), and
// indexes the edges by variable for the matcher.
//
// Thread safety: a Pattern is immutable once make_pattern returns it; any
// number of threads may read one at the same time. Copies are deep, except for
// compiled regular expressions, which are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorindale {

// Literal text that the matcher compares with interned strings: a literal
// value, a FEATS or MISC key, an edge label. `slot` numbers the literals of a
// Pattern from 0 (make_pattern assigns it) so that the matcher can keep
// per-pool state for each without a lookup by text.
struct LiteralText {
  std::string text;
  uint32_t slot = 0;
};

// The value side of one node test.
struct ConstraintValue {
  enum class Kind : uint8_t {
    Literal,  // the field's bytes equal `text`'s UTF-8 bytes exactly
    Regex,    // `compiled` matches the field's whole UTF-8 text
  };

  Kind kind = Kind::Literal;
  // The value as written between the quotes or the slashes.
  std::string text;
  // Regex only; shared by every copy of the pattern.
  std::shared_ptr<const re2::RE2> compiled;
  // Numbers the literal values and literal texts of a Pattern (Literal) or
  // its regular expressions (Regex) from 0; assigned by make_pattern.
  uint32_t slot = 0;

  static ConstraintValue Literal(std::string text);
  static ConstraintValue Regex(std::string text, std::shared_ptr<const re2::RE2> compiled);
};

// The cases of a node test, in their fixed order.
enum class ConstraintKind : uint8_t {
  Any,       // always holds
  Lemma,     // `value` tests the lemma
  UPOS,      // `value` tests the upos
  XPOS,      // `value` tests the xpos
  Form,      // `value` tests the form
  DepRel,    // `value` tests the deprel
  Feature,   // some FEATS pair has key `key` and a value that `value` accepts
  Misc,      // some MISC pair has key `key` and a value that `value` accepts
  And,       // every entry of `members` holds (an empty list holds)
  Not,       // members[0] does not hold
  IsChild,   // the word has a head; with `label`, its deprel equals the label
  HasChild,  // the word has a dependent; with `label`, one whose deprel equals it
};

// A node test on one word: a tagged record whose fields are used as the kind
// says. Copies are deep.
struct Constraint {
  ConstraintKind kind = ConstraintKind::Any;
  ConstraintValue value;             // Lemma .. Misc
  LiteralText key;                   // Feature, Misc
  std::optional<LiteralText> label;  // IsChild, HasChild
  std::vector<Constraint> members;   // And: the members; Not: the one inner test

  static Constraint Any();
  static Constraint Lemma(ConstraintValue value);
  static Constraint UPOS(ConstraintValue value);
  static Constraint XPOS(ConstraintValue value);
  static Constraint Form(ConstraintValue value);
  static Constraint DepRel(ConstraintValue value);
  static Constraint Feature(std::string key, ConstraintValue value);
  static Constraint Misc(std::string key, ConstraintValue value);
  static Constraint And(std::vector<Constraint> members);
  static Constraint Not(Constraint inner);
  static Constraint IsChild(std::optional<std::string> label);
  static Constraint HasChild(std::optional<std::string> label);
};

// One node statement as the compiler collects it.
struct PatternVar {
  std::string var_name;
  Constraint constraint;
};

enum class RelationType : uint8_t {
  Child,                // every edge statement
  Precedes,             // "<<"
  ImmediatelyPrecedes,  // "<"
};

// One edge or precedence statement. `from` and `to` are variable names or "_".
struct EdgeConstraint {
  std::string from;
  std::string to;
  RelationType relation = RelationType::Child;
  std::optional<LiteralText> label;  // labelled edge forms only
  bool negated = false;              // "!->" and "!-[ ]->"
};

// An index into BasePattern::edge_constraints, seen from one of its ends.
struct DirectedEdge {
  enum class Direction : uint8_t { In, Out };
  Direction direction;
  uint64_t edge;
};

// The number of a variable that a block does not have.
inline constexpr uint64_t kNoVar = ~uint64_t{0};

// One query block as a constraint graph. Finished by with_constraints and
// never changed afterwards.
struct BasePattern {
  uint64_t n_vars = 0;
  std::unordered_map<std::string, uint64_t> var_ids;
  std::vector<std::string> var_names;
  std::vector<std::vector<uint64_t>> out_edges;
  std::vector<std::vector<uint64_t>> in_edges;
  std::vector<std::vector<DirectedEdge>> incident_edges;
  std::vector<Constraint> var_constraints;
  std::vector<EdgeConstraint> edge_constraints;
  // The variable numbers of each edge's `from` and `to`, by edge number.
  std::vector<std::pair<uint64_t, uint64_t>> edge_ends;
  // For an EXCEPT or OPTIONAL block: the MATCH block's number for each of
  // this block's variables, or kNoVar when the MATCH block lacks the name.
  // Empty for the MATCH block. Filled by make_pattern.
  std::vector<uint64_t> match_var_ids;
  // For an OPTIONAL block: the index in Pattern::result_names of each of this
  // block's variables. Empty for other blocks. Filled by make_pattern.
  std::vector<uint64_t> result_var_ids;

  // Runs add_var for every declared variable in the given order, then
  // add_edge_constraint for every edge in statement order, then sets n_vars.
  static BasePattern with_constraints(std::vector<PatternVar> vars,
                                      std::vector<EdgeConstraint> edges);

  // Registers `name` with `constraint`, or merges the constraint into the
  // existing variable's test.
  void add_var(std::string_view name, Constraint constraint);
  // Adds an edge; an anonymous end "_" turns the edge into a node test of the
  // other end, and two anonymous ends drop it.
  void add_edge_constraint(EdgeConstraint edge);
};

// A compiled query.
struct Pattern {
  BasePattern match_pattern;
  std::vector<BasePattern> except_patterns;
  std::vector<BasePattern> optional_patterns;
  // The number of LiteralText slots and of Regex slots in the whole pattern.
  uint32_t n_literal_slots = 0;
  uint32_t n_regex_slots = 0;
  // Every variable a match can bind, in the order results list them: the
  // MATCH variables by number, then each OPTIONAL block's own variables (those
  // the MATCH block lacks), block by block, by number. Shared by copies and
  // by the matches made with them.
  std::shared_ptr<const std::vector<std::string>> result_names;
  // Identifies the compilation: copies keep it, so caches keyed by it hold
  // for every copy. Never reused while the process lives.
  uint64_t uid = 0;
};

// The merged test of a variable tested by `a` and then by `b`.
Constraint merge_constraints(Constraint a, Constraint b);

// Assembles the blocks into a Pattern: numbers the literal and regex slots,
// links EXCEPT and OPTIONAL variables to the MATCH variables, lists the
// result names and gives the pattern a fresh uid.
// REQUIRES: no variable that the MATCH block lacks occurs in two OPTIONAL
// blocks (the compiler's extension-variable check).
Pattern make_pattern(BasePattern match_pattern, std::vector<BasePattern> except_patterns,
                     std::vector<BasePattern> optional_patterns);

// Canonical text forms, for tests and diagnostics:
// Any, UPOS("VERB"), Lemma(/a.*/), Feature(Number, "Sing"), And(..., ...),
// Not(...), IsChild, IsChild(obj), HasChild(det).
std::string to_string(const Constraint& constraint);
// "X -> Y", "X -[obj]-> Y", "X !-> Y", "X !-[obj]-> Y", "X << Y", "X < Y".
std::string to_string(const EdgeConstraint& edge);

}  // namespace quorindale
