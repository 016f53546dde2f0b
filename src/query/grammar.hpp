// The query grammar: its rules, the parse tree and the syntax error.
//
// QueryParser::parse reads a query text from a start rule and gives either
// the parse nodes of that rule or the SyntaxError built from the farthest
// failed rule attempt. The parser is hand-written recursive descent; no rule
// refers back to itself, so a parse is at most ten rules deep whatever the
// input, and its time grows linearly with the text.
//
// Thread safety: parse touches no shared state; any number of parses may run
// at once on any threads. A SyntaxError is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace quorindale {

// The grammar rules. The order is visible: syntax errors list their expected
// rules in this order, under these names.
enum class Rule : uint8_t {
  EOI,
  query,
  match_block,
  except_block,
  optional_block,
  statement,
  node_decl,
  edge_decl,
  edge_op,
  neg_labeled_edge,
  labeled_edge,
  neg_unlabeled_edge,
  unlabeled_edge,
  precedence_decl,
  precedence_op,
  constraint_list,
  constraint,
  feature_constraint,
  misc_constraint,
  regular_constraint,
  constraint_value,
  constraint_op,
  feature_key,
  constraint_key,
  edge_label,
  edge_ident,
  ident,
  string_literal,
  string_inner,
  regex_literal,
  regex_inner,
  WHITESPACE,
  COMMENT,
};

inline constexpr size_t kRuleCount = static_cast<size_t>(Rule::COMMENT) + 1;

// The rule's name as syntax errors print it, e.g. "match_block".
std::string_view rule_name(Rule rule);

// One node of the parse tree. `text` is the slice of the query that the
// rule matched, separators between its own elements included; it points into
// the parsed text and is valid only as long as that text lives.
struct ParseNode {
  Rule rule = Rule::EOI;
  size_t begin = 0;  // byte offset of `text` in the query
  std::string_view text;
  std::vector<ParseNode> children;  // in text order
};

// A failed parse: where the farthest failed rule attempt started and which
// rules were expected there. Owns its data; independent of the query text.
struct SyntaxError {
  size_t position = 0;         // byte offset into the query
  size_t line = 1;             // 1-based
  size_t column = 1;           // 1-based, in characters
  std::string line_text;       // the line holding `position`, without CR or LF
  std::vector<Rule> expected;  // ascending Rule order, no duplicates, never empty
};

// The six-line rendering: location, the line with an underline, and
// "= expected ..." (no line feed after the last line).
std::string to_string(const SyntaxError& error);

struct QueryParser {
  // Parses `text` from `start` and returns the nodes that rule produced: one
  // node. Starting from Rule::query the whole text must match; other start
  // rules match a prefix. The nodes point into `text`.
  // REQUIRES: start is neither WHITESPACE nor COMMENT (silent rules record
  // no failures, so their syntax error would expect nothing).
  static Result<std::vector<ParseNode>, SyntaxError> parse(Rule start, std::string_view text);
};

// A one-line dump of a parse tree for tests and diagnostics, e.g.
// query(match_block(statement(node_decl(ident "X", constraint_list))), EOI).
// Nodes whose text is a token (names, keys, operators, value texts) show it
// in double quotes, unescaped.
std::string dump(const ParseNode& node);

}  // namespace quorindale
