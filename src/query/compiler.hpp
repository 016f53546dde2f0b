// The query compiler: query text to Pattern.
//
// compile_query parses the whole text (query/grammar.hpp), compiles each
// block in text order into a BasePattern, checks that a variable the MATCH
// block lacks occurs in at most one EXCEPT or OPTIONAL block, and assembles
// the Pattern with make_pattern. The first failure ends the compilation and
// is returned as the one QueryError; nothing partial survives.
//
// A block's declared variables are numbered in declaration order, so one
// query always searches in the same order and lists its matches in the same
// order, run after run.
//
// Thread safety: every function here is pure and keeps no state between
// calls; compilations may run at once on any threads. A returned Pattern
// shares its compiled expressions with its copies and is safe to read from
// any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/grammar.hpp"
#include "query/pattern.hpp"
#include "query/regex.hpp"
#include "text/result.hpp"

namespace quorindale {

// Why a query did not compile. A tagged record: `syntax` is used by
// ParseError, `name` by UnknownConstraintKey (the key), DuplicateVariable
// and DuplicateExtensionVariable (the variable) and InvalidRegex (the
// expression as written), `message` by InvalidRegex (the library's text).
struct QueryError {
  enum class Kind : uint8_t {
    ParseError,                  // the text does not match the grammar
    UnknownConstraintKey,        // a key other than the five regular keys
    DuplicateVariable,           // a node statement repeats a name in its block
    NoMATCH,                     // no MATCH block
    DuplicateExtensionVariable,  // a non-MATCH variable in two EXCEPT/OPTIONAL blocks
    InvalidRegex,                // a regular-expression value does not compile
  };

  Kind kind = Kind::NoMATCH;
  SyntaxError syntax;
  std::string name;
  std::string message;

  static QueryError ParseError(SyntaxError syntax);
  static QueryError UnknownConstraintKey(std::string key);
  static QueryError DuplicateVariable(std::string name);
  static QueryError NoMATCH();
  static QueryError DuplicateExtensionVariable(std::string name);
  static QueryError InvalidRegex(std::string expression, std::string message);
};

// The display text, always beginning "Query error: ".
std::string to_string(const QueryError& error);

namespace query {

// Compiles a query. Any bytes are accepted; the text is used unchanged.
Result<Pattern, QueryError> compile_query(std::string_view text);

// A copy of `pattern` (uid included, since it gives the same answers) whose
// regular expressions are compiled again from their text, so that it shares
// no RE2 object with `pattern`: RE2 builds its automata lazily under locks of
// its own, which a thread matching with `pattern` when the process forked
// leaves held for ever in the child. Fails as compile_query would on the
// same expressions, so never for a pattern that compile_query made.
// REQUIRES: `pattern` was made by make_pattern.
Result<Pattern, QueryError> recompile_regexes(const Pattern& pattern);

// The compile steps, each taking the parse node its name says and the
// query's regular expressions compiled so far. The nodes come from
// QueryParser::parse and have the shape the grammar guarantees.
Result<BasePattern, QueryError> compile_query_block(const ParseNode& block, QueryRegexes& regexes);
Result<PatternVar, QueryError> compile_var_decl(const ParseNode& node_decl, QueryRegexes& regexes);
Result<Constraint, QueryError> compile_constraint_list(const ParseNode& constraint_list,
                                                       QueryRegexes& regexes);
Result<Constraint, QueryError> compile_constraint(const ParseNode& constraint,
                                                  QueryRegexes& regexes);
// `make` is Constraint::Feature or Constraint::Misc.
Result<Constraint, QueryError> compile_feature_constraint(const ParseNode& constraint,
                                                          Constraint (*make)(std::string,
                                                                             ConstraintValue),
                                                          QueryRegexes& regexes);
Result<Constraint, QueryError> compile_regular_constraint(const ParseNode& regular_constraint,
                                                          QueryRegexes& regexes);
Result<ConstraintValue, QueryError> parse_constraint_value(const ParseNode& constraint_value,
                                                           QueryRegexes& regexes);
EdgeConstraint compile_edge_decl(const ParseNode& edge_decl);
EdgeConstraint compile_precedence_constraint(const ParseNode& precedence_decl);

// Gives DuplicateExtensionVariable for the first name that the MATCH block
// lacks and an earlier block already used, visiting the EXCEPT blocks and
// then the OPTIONAL blocks in order and each block's variables by number;
// nothing when the query passes.
std::optional<QueryError> validate_unique_extension_variables(
    const BasePattern& match_pattern, const std::vector<BasePattern>& except_patterns,
    const std::vector<BasePattern>& optional_patterns);

}  // namespace query
}  // namespace quorindale
