/*
 * Turns query text into a Pattern. compile_query parses the text, compiles each block's statements
 * (node declarations with their constraint trees, edges and precedence) into a BasePattern, keeps
 * the MATCH block apart from the EXCEPT and OPTIONAL ones, and checks that no extension variable
 * repeats across blocks before make_pattern joins them. Regular expressions in constraint values
 * are compiled as they are met, through one QueryRegexes shared by the whole query, so the first
 * bad one ends compilation. recompile_regexes compiles an existing Pattern's expressions again on
 * a copy, with a QueryRegexes of its own. Failures are QueryError values, made by named
 * constructors and worded by to_string.
 */
#include "query/compiler.hpp"

#include <unordered_set>
#include <utility>

#include "query/regex.hpp"

namespace quorindale {

// Each named constructor sets `kind` and just the fields that kind reports; the rest keep their
// defaults, and to_string reads only the fields of the kind.
QueryError QueryError::ParseError(SyntaxError syntax) {
  QueryError e;
  e.kind = Kind::ParseError;
  e.syntax = std::move(syntax);
  return e;
}
QueryError QueryError::UnknownConstraintKey(std::string key) {
  QueryError e;
  e.kind = Kind::UnknownConstraintKey;
  e.name = std::move(key);
  return e;
}
QueryError QueryError::DuplicateVariable(std::string name) {
  QueryError e;
  e.kind = Kind::DuplicateVariable;
  e.name = std::move(name);
  return e;
}
QueryError QueryError::NoMATCH() {
  QueryError e;
  e.kind = Kind::NoMATCH;
  return e;
}
QueryError QueryError::DuplicateExtensionVariable(std::string name) {
  QueryError e;
  e.kind = Kind::DuplicateExtensionVariable;
  e.name = std::move(name);
  return e;
}
// InvalidRegex reuses `name` for the expression's source text and puts the compiler's complaint in
// `message`.
QueryError QueryError::InvalidRegex(std::string expression, std::string message) {
  QueryError e;
  e.kind = Kind::InvalidRegex;
  e.name = std::move(expression);
  e.message = std::move(message);
  return e;
}

// Every message starts with the same prefix: DuplicateVariable("x") gives "Query error: Duplicate
// variable: x".
std::string to_string(const QueryError& error) {
  const std::string prefix = "Query error: ";
  switch (error.kind) {
    case QueryError::Kind::ParseError:
      return prefix + to_string(error.syntax);
    case QueryError::Kind::UnknownConstraintKey:
      return prefix + "Unknown constraint key: " + error.name;
    case QueryError::Kind::DuplicateVariable:
      return prefix + "Duplicate variable: " + error.name;
    case QueryError::Kind::NoMATCH:
      return prefix + "No MATCH block found";
    case QueryError::Kind::DuplicateExtensionVariable:
      return prefix + "Variable '" + error.name +
             "' already defined in another EXCEPT/OPTIONAL block";
    case QueryError::Kind::InvalidRegex:
      return prefix + "Invalid regex pattern '" + error.name + "': " + error.message;
  }
  // Reached only for a kind outside the enumerators; the bare prefix is returned.
  return prefix;
}

namespace query {
namespace {

// The single child of a node that the grammar gives exactly one.
const ParseNode& only_child(const ParseNode& node) {
  return node.children.front();
}

std::string text_of(const ParseNode& node) {
  return std::string(node.text);
}

// Negation is read from the operator's text alone: "!=" wraps the test in Not, and any other
// operator leaves it positive.
bool is_negation(const ParseNode& constraint_op) {
  return constraint_op.text == "!=";
}

// Compiles the expressions of `constraint` and of its members again.
std::optional<QueryError> recompile_regexes(Constraint& constraint, QueryRegexes& regexes) {
  // Only a value of kind Regex is compiled again, from its kept source text; literals are left as
  // they are. The walk goes depth first through `members`, and the first failure returns at once,
  // leaving the rest of the constraint as it was.
  ConstraintValue& value = constraint.value;
  if (value.kind == ConstraintValue::Kind::Regex) {
    auto compiled = regexes.compile(value.text);
    if (!compiled) return QueryError::InvalidRegex(value.text, std::move(compiled.error()));
    value.compiled = std::move(*compiled);
  }
  for (Constraint& member : constraint.members) {
    if (auto error = recompile_regexes(member, regexes)) return error;
  }
  return std::nullopt;
}

}  // namespace

// Works on a copy, so the given pattern and its compiled expressions are not touched; the copy
// gets its expressions from a fresh QueryRegexes. Blocks are visited MATCH, then EXCEPT, then
// OPTIONAL, so with several bad expressions the first in that order is reported. The pointers stay
// valid because no block vector grows meanwhile.
Result<Pattern, QueryError> recompile_regexes(const Pattern& pattern) {
  Pattern copy = pattern;
  QueryRegexes regexes;
  std::vector<BasePattern*> blocks{&copy.match_pattern};
  for (BasePattern& block : copy.except_patterns)
    blocks.push_back(&block);
  for (BasePattern& block : copy.optional_patterns)
    blocks.push_back(&block);
  // Only var_constraints are walked: edge labels are LiteralText and hold no compiled expression.
  for (BasePattern* block : blocks) {
    for (Constraint& constraint : block->var_constraints) {
      if (auto error = recompile_regexes(constraint, regexes)) return unexpected(std::move(*error));
    }
  }
  return copy;
}

Result<Pattern, QueryError> compile_query(std::string_view text) {
  auto parsed = QueryParser::parse(Rule::query, text);
  if (!parsed) return unexpected(QueryError::ParseError(std::move(parsed.error())));
  // The parse yields the query node first; its children are the blocks in text order, plus an EOI
  // marker that is skipped below.
  const ParseNode& root = parsed->front();

  QueryRegexes regexes;
  std::optional<BasePattern> match_pattern;
  std::vector<BasePattern> except_patterns;
  std::vector<BasePattern> optional_patterns;
  for (const ParseNode& block : root.children) {
    if (block.rule == Rule::EOI) continue;
    // Every block is compiled before its kind matters, all through one QueryRegexes, so an error
    // in any block ends the query even when no MATCH block exists.
    auto compiled = compile_query_block(block, regexes);
    if (!compiled) return unexpected(std::move(compiled.error()));
    switch (block.rule) {
      case Rule::match_block:
        // With more than one MATCH block, each later one replaces the earlier.
        match_pattern = std::move(*compiled);
        break;
      case Rule::except_block:
        except_patterns.push_back(std::move(*compiled));
        break;
      // Any block that is neither MATCH nor EXCEPT is taken as OPTIONAL.
      default:
        optional_patterns.push_back(std::move(*compiled));
        break;
    }
  }
  // Checked only after every block compiled: a query holding just an EXCEPT block with a bad regex
  // reports InvalidRegex, not NoMATCH.
  if (!match_pattern) return unexpected(QueryError::NoMATCH());
  if (auto error =
          validate_unique_extension_variables(*match_pattern, except_patterns, optional_patterns)) {
    return unexpected(std::move(*error));
  }
  return make_pattern(std::move(*match_pattern), std::move(except_patterns),
                      std::move(optional_patterns));
}

// A repeated name is caught only after its constraints compile, so `x` declared twice with a bad
// regex the second time reports InvalidRegex. Edge and precedence statements are collected as
// written and are not checked here against the declared names.
Result<BasePattern, QueryError> compile_query_block(const ParseNode& block, QueryRegexes& regexes) {
  // Declared variables in declaration order, which becomes their numbering.
  std::vector<PatternVar> vars;
  std::unordered_set<std::string> declared;
  std::vector<EdgeConstraint> edges;
  for (const ParseNode& statement : block.children) {
    const ParseNode& decl = only_child(statement);
    switch (decl.rule) {
      case Rule::node_decl: {
        auto var = compile_var_decl(decl, regexes);
        if (!var) return unexpected(std::move(var.error()));
        if (!declared.insert(var->var_name).second) {
          return unexpected(QueryError::DuplicateVariable(var->var_name));
        }
        vars.push_back(std::move(*var));
        break;
      }
      case Rule::edge_decl:
        edges.push_back(compile_edge_decl(decl));
        break;
      // Any statement that is neither a node nor an edge declaration is a precedence constraint.
      default:
        edges.push_back(compile_precedence_constraint(decl));
        break;
    }
  }
  return BasePattern::with_constraints(std::move(vars), std::move(edges));
}

Result<PatternVar, QueryError> compile_var_decl(const ParseNode& node_decl, QueryRegexes& regexes) {
  auto constraint = compile_constraint_list(node_decl.children[1], regexes);
  if (!constraint) return unexpected(std::move(constraint.error()));
  return PatternVar{text_of(node_decl.children[0]), std::move(*constraint)};
}

Result<Constraint, QueryError> compile_constraint_list(const ParseNode& constraint_list,
                                                       QueryRegexes& regexes) {
  std::vector<Constraint> constraints;
  for (const ParseNode& child : constraint_list.children) {
    auto constraint = compile_constraint(child, regexes);
    // A failed Result is returned as it stands, since it already has this function's type.
    if (!constraint) return constraint;
    constraints.push_back(std::move(*constraint));
  }
  // An empty list becomes Constraint::Any(); a single constraint is returned without an And around
  // it; two or more become one And in written order.
  if (constraints.empty()) return Constraint::Any();
  if (constraints.size() == 1) return std::move(constraints.front());
  return Constraint::And(std::move(constraints));
}

Result<Constraint, QueryError> compile_constraint(const ParseNode& constraint,
                                                  QueryRegexes& regexes) {
  // Feature and misc constraints share one compiler, told apart by the factory passed in; every
  // other kind goes to compile_regular_constraint.
  const ParseNode& kind = only_child(constraint);
  switch (kind.rule) {
    case Rule::feature_constraint:
      return compile_feature_constraint(kind, &Constraint::Feature, regexes);
    case Rule::misc_constraint:
      return compile_feature_constraint(kind, &Constraint::Misc, regexes);
    default:
      return compile_regular_constraint(kind, regexes);
  }
}

Result<Constraint, QueryError> compile_feature_constraint(const ParseNode& constraint,
                                                          Constraint (*make)(std::string,
                                                                             ConstraintValue),
                                                          QueryRegexes& regexes) {
  // children[0] is the key, [1] the operator, [2] the value: key "Number", operator "!=" and
  // literal "Sing" give Not(Feature("Number", Literal "Sing")) for a feature constraint.
  auto value = parse_constraint_value(constraint.children[2], regexes);
  if (!value) return unexpected(std::move(value.error()));
  Constraint test = make(text_of(constraint.children[0]), std::move(*value));
  if (is_negation(constraint.children[1])) return Constraint::Not(std::move(test));
  return test;
}

Result<Constraint, QueryError> compile_regular_constraint(const ParseNode& regular_constraint,
                                                          QueryRegexes& regexes) {
  const std::string_view key = regular_constraint.children[0].text;
  // The value compiles before the key is looked at.
  auto value = parse_constraint_value(regular_constraint.children[2], regexes);
  if (!value) return unexpected(std::move(value.error()));
  Constraint test;
  // Five keys are known, compared exactly, so "Lemma" gives UnknownConstraintKey.
  if (key == "lemma") {
    test = Constraint::Lemma(std::move(*value));
  } else if (key == "upos") {
    test = Constraint::UPOS(std::move(*value));
  } else if (key == "xpos") {
    test = Constraint::XPOS(std::move(*value));
  } else if (key == "form") {
    test = Constraint::Form(std::move(*value));
  } else if (key == "deprel") {
    test = Constraint::DepRel(std::move(*value));
  } else {
    return unexpected(QueryError::UnknownConstraintKey(std::string(key)));
  }
  if (is_negation(regular_constraint.children[1])) return Constraint::Not(std::move(test));
  return test;
}

Result<ConstraintValue, QueryError> parse_constraint_value(const ParseNode& constraint_value,
                                                           QueryRegexes& regexes) {
  // The value node wraps one literal, which wraps the text. A string_literal becomes a Literal;
  // any other literal is compiled as a regex, and its source text is kept with it for
  // recompile_regexes.
  const ParseNode& literal = only_child(constraint_value);
  std::string text = text_of(only_child(literal));
  if (literal.rule == Rule::string_literal) return ConstraintValue::Literal(std::move(text));
  auto compiled = regexes.compile(text);
  if (!compiled) {
    return unexpected(QueryError::InvalidRegex(std::move(text), std::move(compiled.error())));
  }
  return ConstraintValue::Regex(std::move(text), std::move(*compiled));
}

// children[0] and [2] are the two variable names, [1] wraps the edge kind. The relation is always
// Child; the two neg_ kinds set `negated`, and only the labeled kinds set a label, always as
// literal text.
EdgeConstraint compile_edge_decl(const ParseNode& edge_decl) {
  EdgeConstraint edge;
  edge.from = text_of(edge_decl.children[0]);
  edge.to = text_of(edge_decl.children[2]);
  edge.relation = RelationType::Child;
  const ParseNode& kind = only_child(edge_decl.children[1]);
  edge.negated = kind.rule == Rule::neg_labeled_edge || kind.rule == Rule::neg_unlabeled_edge;
  if (kind.rule == Rule::neg_labeled_edge || kind.rule == Rule::labeled_edge) {
    edge.label = LiteralText{text_of(only_child(kind))};
  }
  return edge;
}

EdgeConstraint compile_precedence_constraint(const ParseNode& precedence_decl) {
  EdgeConstraint edge;
  edge.from = text_of(precedence_decl.children[0]);
  edge.to = text_of(precedence_decl.children[2]);
  // Only "<<" means Precedes; any other operator text is read as ImmediatelyPrecedes. Neither
  // `negated` nor a label is set.
  edge.relation = precedence_decl.children[1].text == "<<" ? RelationType::Precedes
                                                           : RelationType::ImmediatelyPrecedes;
  return edge;
}

// A name declared in MATCH may reappear in any number of extension blocks; any other name may
// appear in just one. With MATCH {x}, EXCEPT {x, y} and OPTIONAL {y}, x passes and y fails as
// DuplicateExtensionVariable("y"). EXCEPT blocks are scanned before OPTIONAL ones, so the first
// repeat in that order is named.
std::optional<QueryError> validate_unique_extension_variables(
    const BasePattern& match_pattern, const std::vector<BasePattern>& except_patterns,
    const std::vector<BasePattern>& optional_patterns) {
  const std::unordered_set<std::string> in_match(match_pattern.var_names.begin(),
                                                 match_pattern.var_names.end());
  std::unordered_set<std::string> seen;
  for (const auto* blocks : {&except_patterns, &optional_patterns}) {
    for (const BasePattern& block : *blocks) {
      // Names within one block are distinct, so a repeat is always across
      // blocks.
      for (const std::string& name : block.var_names) {
        if (in_match.count(name) > 0) continue;
        if (!seen.insert(name).second) return QueryError::DuplicateExtensionVariable(name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace query
}  // namespace quorindale
