/*
 * Parses query text by recursive descent, one Parser object per call, and turns the farthest
 * failure into a SyntaxError. Every grammar rule is a Parser method that wraps its body in rule().
 * rule() appends a ParseNode on success and otherwise rewinds pos_ and updates the shared failure
 * record: farthest_ and expected_. QueryParser::parse calls parse_from for the start rule, then
 * reads syntax_error() only after a failed parse. to_string renders that error, and dump prints a
 * tree.
 */
#include "query/grammar.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/utf8.hpp"

namespace quorindale {
namespace {

using Nodes = std::vector<ParseNode>;

// rule_name indexes this array by the enum's numeric value, so the entries must stay in exactly
// the Rule enum's order.
constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
    "EOI",
    "query",
    "match_block",
    "except_block",
    "optional_block",
    "statement",
    "node_decl",
    "edge_decl",
    "edge_op",
    "neg_labeled_edge",
    "labeled_edge",
    "neg_unlabeled_edge",
    "unlabeled_edge",
    "precedence_decl",
    "precedence_op",
    "constraint_list",
    "constraint",
    "feature_constraint",
    "misc_constraint",
    "regular_constraint",
    "constraint_value",
    "constraint_op",
    "feature_key",
    "constraint_key",
    "edge_label",
    "edge_ident",
    "ident",
    "string_literal",
    "string_inner",
    "regex_literal",
    "regex_inner",
    "WHITESPACE",
    "COMMENT",
};

// The byte length of the character at `pos`. Malformed or truncated UTF-8
// counts as one character per byte, so any bytes are safe to parse.
// REQUIRES: pos < text.size().
size_t char_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte picks the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4, and a
  // stray continuation byte (0x80–0xBF) gives 1.
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text falls back to one byte.
  if (pos + length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    // Continuation bytes are all 0x80 or above, so a sequence accepted here never contains '\n',
    // '/', '"' or '\\'.
    if (!is_utf8_continuation(text[pos + i])) return 1;
  }
  return length;
}

// The parse state of one call. Every rule function goes through rule(),
// which builds the rule's node and records the attempt's failure, so the
// failure records follow one mechanism for every rule.
class Parser {
 public:
  // Only a view is kept, so the text must outlive the Parser and every node it produces.
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse_from(Rule start, Nodes& out);
  SyntaxError syntax_error() const;

 private:
  // Runs `body` (which appends the rule's children to the vector it is
  // given) as one attempt of `r` at the current position. On success the
  // node is appended to `out`; on failure the position is restored and the
  // failure recorded: the farthest start wins, and at that start a rule that
  // failed after exactly one sub-rule recorded a failure there is
  // represented by that sub-rule, otherwise it replaces its sub-rules.
  template <class Body>
  bool rule(Rule r, Nodes& out, Body body) {
    const size_t start = pos_;
    // Failures that sub-rules record during this attempt are appended after `kept`, so the count
    // taken now shows afterwards whether exactly one sub-rule failed here.
    const size_t kept = start == farthest_ ? expected_.size() : 0;
    ParseNode node;
    node.rule = r;
    node.begin = start;
    // Children go straight into the node, so a failed body's partial children are discarded along
    // with it.
    if (body(node.children)) {
      // The slice runs from the start to wherever the body stopped, including any separators it
      // consumed, such as the one before an optional ';'.
      node.text = text_.substr(start, pos_ - start);
      out.push_back(std::move(node));
      return true;
    }
    pos_ = start;
    if (start == farthest_) {
      if (expected_.size() != kept + 1) {
        expected_.resize(kept);
        expected_.push_back(r);
      }
    } else if (start > farthest_) {
      farthest_ = start;
      expected_.assign(1, r);
    }
    return false;
  }

  // e* where each later repetition is preceded by the separator, which is
  // given back when that repetition fails. `element` restores the position
  // when it fails.
  template <class Element>
  void repeat(Element element) {
    // The first element is tried without a leading separator; the caller has already skipped it.
    if (!element()) return;
    for (;;) {
      const size_t before = pos_;
      skip();
      if (!element()) {
        // Rewinding to before the separator leaves whitespace and comments after the last element
        // unconsumed, and the callers skip them again themselves.
        pos_ = before;
        return;
      }
    }
  }

  // A sequence inside a repetition: all or nothing.
  template <class Body>
  bool group(Body body) {
    const size_t start = pos_;
    if (body()) return true;
    pos_ = start;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // REQUIRES: !at_end(); every caller checks first.
  char peek() const { return text_[pos_]; }

  bool literal(std::string_view s) {
    // substr clamps at the end of the text, so near the end the slice is shorter than `s` and the
    // comparison fails instead of reading past the end.
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  bool any_char() {
    if (at_end()) return false;
    // Advancing by whole characters keeps a multibyte character from being split across two steps.
    pos_ += char_length(text_, pos_);
    return true;
  }

  // The implicit separator: WHITESPACE* (COMMENT WHITESPACE*)*.
  void skip() {
    // Neither whitespace nor comments go through rule(), so skipping never adds to the failure
    // record.
    for (;;) {
      while (whitespace()) {
      }
      if (!comment()) return;
    }
  }
  bool whitespace() {
    if (at_end()) return false;
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    ++pos_;
    return true;
  }
  bool comment() {
    if (!literal("//") && !literal("#")) return false;
    // The '\n' that ends a comment is not consumed here; the whitespace loop in skip() takes it.
    while (!at_end() && peek() != '\n')
      any_char();
    return true;
  }

  // ASCII_ALPHA followed by characters `more` accepts.
  template <class More>
  bool name(More more) {
    // The first character must be an ASCII letter, so names such as "_x" or "1x" never match here.
    if (at_end() || !is_ascii_alpha(peek())) return false;
    ++pos_;
    while (!at_end() && more(peek()))
      ++pos_;
    return true;
  }

  bool eoi(Nodes& out) {
    // This consumes nothing and succeeds only at the end of the text, which makes the query rule
    // cover the whole text.
    return rule(Rule::EOI, out, [&](Nodes&) { return at_end(); });
  }

  bool query(Nodes& out) {
    return rule(Rule::query, out, [&](Nodes& ch) {
      // The query matches only from offset 0.
      if (pos_ != 0) return false;
      skip();
      if (!match_block(ch)) return false;
      skip();
      // EXCEPT and OPTIONAL blocks may come in any number and any interleaving after MATCH.
      repeat([&] { return except_block(ch) || optional_block(ch); });
      skip();
      // With trailing text that is not a block, the failure record at that position is, for
      // example, EOI, except_block, optional_block, and the error reads "expected EOI,
      // except_block, or optional_block".
      return eoi(ch);
    });
  }

  bool block(Rule r, std::string_view keyword, Nodes& out) {
    return rule(r, out, [&](Nodes& ch) {
      if (!literal(keyword)) return false;
      skip();
      if (!literal("{")) return false;
      skip();
      // A block may hold no statements at all, as in "MATCH {}".
      repeat([&] { return statement(ch); });
      skip();
      return literal("}");
    });
  }
  bool match_block(Nodes& out) { return block(Rule::match_block, "MATCH", out); }
  bool except_block(Nodes& out) { return block(Rule::except_block, "EXCEPT", out); }
  bool optional_block(Nodes& out) { return block(Rule::optional_block, "OPTIONAL", out); }

  bool statement(Nodes& out) {
    // node_decl and precedence_decl both begin with an ident; node_decl fails at the missing '['
    // and rewinds, so precedence_decl reads the same ident again.
    return rule(Rule::statement, out,
                [&](Nodes& ch) { return node_decl(ch) || edge_decl(ch) || precedence_decl(ch); });
  }

  // The optional ";" that ends a statement; the separator before it stays
  // consumed even when there is none.
  void optional_semicolon() {
    skip();
    // A missing ';' is not a failure, so statements may follow each other with no separator but
    // whitespace.
    literal(";");
  }

  bool node_decl(Nodes& out) {
    return rule(Rule::node_decl, out, [&](Nodes& ch) {
      if (!ident(ch)) return false;
      skip();
      if (!literal("[")) return false;
      skip();
      if (!constraint_list(ch)) return false;
      skip();
      if (!literal("]")) return false;
      optional_semicolon();
      return true;
    });
  }

  bool edge_decl(Nodes& out) {
    return rule(Rule::edge_decl, out, [&](Nodes& ch) {
      if (!edge_ident(ch)) return false;
      skip();
      if (!edge_op(ch)) return false;
      skip();
      if (!edge_ident(ch)) return false;
      optional_semicolon();
      return true;
    });
  }

  bool edge_op(Nodes& out) {
    return rule(Rule::edge_op, out, [&](Nodes& ch) {
      // Labeled arrows allow separators inside the brackets, as in "-[ nsubj ]->".
      return labeled(Rule::neg_labeled_edge, "!-[", ch) || labeled(Rule::labeled_edge, "-[", ch) ||
             unlabeled(Rule::neg_unlabeled_edge, "!->", ch) ||
             unlabeled(Rule::unlabeled_edge, "->", ch);
    });
  }

  bool unlabeled(Rule r, std::string_view arrow, Nodes& out) {
    return rule(r, out, [&](Nodes&) { return literal(arrow); });
  }

  bool labeled(Rule r, std::string_view opener, Nodes& out) {
    return rule(r, out, [&](Nodes& ch) {
      if (!literal(opener)) return false;
      skip();
      if (!edge_label(ch)) return false;
      skip();
      // "]->" is one token, so no whitespace may stand between ']' and '->'.
      return literal("]->");
    });
  }

  bool precedence_decl(Nodes& out) {
    return rule(Rule::precedence_decl, out, [&](Nodes& ch) {
      if (!ident(ch)) return false;
      skip();
      if (!precedence_op(ch)) return false;
      skip();
      if (!ident(ch)) return false;
      optional_semicolon();
      return true;
    });
  }

  bool precedence_op(Nodes& out) {
    // "<<" is tried first; if "<" came first it would match the front of "<<", and the ident after
    // it would then fail on the second '<'.
    return rule(Rule::precedence_op, out, [&](Nodes&) { return literal("<<") || literal("<"); });
  }

  bool constraint_list(Nodes& out) {
    // The list always succeeds, so "X []" is a node with no constraints.
    return rule(Rule::constraint_list, out, [&](Nodes& ch) {
      group([&] {
        if (!constraint(ch)) return false;
        skip();
        repeat([&] {
          return group([&] {
            // A dangling '&' with no constraint after it is given back, and the enclosing
            // node_decl then fails on it where it expects ']'.
            if (!literal("&")) return false;
            skip();
            return constraint(ch);
          });
        });
        return true;
      });
      return true;
    });
  }

  bool constraint(Nodes& out) {
    return rule(Rule::constraint, out, [&](Nodes& ch) {
      // "feats" and "misc" must be followed by '.', and neither is one of the five regular keys,
      // so the order of these alternatives does not change what matches.
      return keyed(Rule::feature_constraint, "feats", ch) ||
             keyed(Rule::misc_constraint, "misc", ch) || regular_constraint(ch);
    });
  }

  bool keyed(Rule r, std::string_view keyword, Nodes& out) {
    return rule(r, out, [&](Nodes& ch) {
      if (!literal(keyword)) return false;
      skip();
      if (!literal(".")) return false;
      skip();
      if (!feature_key(ch)) return false;
      skip();
      if (!constraint_op(ch)) return false;
      skip();
      return constraint_value(ch);
    });
  }

  bool regular_constraint(Nodes& out) {
    return rule(Rule::regular_constraint, out, [&](Nodes& ch) {
      if (!constraint_key(ch)) return false;
      skip();
      if (!constraint_op(ch)) return false;
      skip();
      return constraint_value(ch);
    });
  }

  bool constraint_value(Nodes& out) {
    return rule(Rule::constraint_value, out,
                [&](Nodes& ch) { return regex_literal(ch) || string_literal(ch); });
  }

  bool constraint_op(Nodes& out) {
    return rule(Rule::constraint_op, out, [&](Nodes&) { return literal("!=") || literal("="); });
  }

  bool constraint_key(Nodes& out) {
    return rule(Rule::constraint_key, out, [&](Nodes&) {
      // The keys are plain prefixes with no word-boundary check: for "lemmas=...", "lemma" matches
      // and the attempt then fails at the 's', where constraint_op is expected.
      return literal("lemma") || literal("upos") || literal("xpos") || literal("form") ||
             literal("deprel");
    });
  }

  bool feature_key(Nodes& out) {
    return rule(Rule::feature_key, out,
                [&](Nodes&) { return name([](char c) { return is_ascii_alnum(c) || c == '_'; }); });
  }

  bool edge_label(Nodes& out) {
    return rule(Rule::edge_label, out, [&](Nodes&) {
      return name([](char c) { return is_ascii_alnum(c) || c == '_' || c == ':' || c == '-'; });
    });
  }

  bool edge_ident(Nodes& out) {
    return rule(Rule::edge_ident, out, [&](Nodes&) {
      // The bare "_" alternative exists because name() rejects a leading underscore.
      return name([](char c) { return is_ascii_alnum(c) || c == '_'; }) || literal("_");
    });
  }

  bool ident(Nodes& out) {
    return rule(Rule::ident, out,
                [&](Nodes&) { return name([](char c) { return is_ascii_alnum(c) || c == '_'; }); });
  }

  bool string_literal(Nodes& out) {
    return rule(Rule::string_literal, out,
                [&](Nodes& ch) { return literal("\"") && string_inner(ch) && literal("\""); });
  }

  bool string_inner(Nodes& out) {
    return rule(Rule::string_inner, out, [&](Nodes&) {
      // There is no escape syntax: a backslash stops the scan, the closing '"' then fails, and the
      // whole string_literal fails. An empty string is allowed.
      while (!at_end() && peek() != '"' && peek() != '\\')
        any_char();
      return true;
    });
  }

  bool regex_literal(Nodes& out) {
    return rule(Rule::regex_literal, out,
                [&](Nodes& ch) { return literal("/") && regex_inner(ch) && literal("/"); });
  }

  bool regex_inner(Nodes& out) {
    return rule(Rule::regex_inner, out, [&](Nodes&) {
      for (;;) {
        // An unescaped '/' ends the expression, so "/a\/b/" gives the inner text "a\/b".
        if (at_end() || peek() == '/') return true;
        if (peek() == '\\') {
          // A backslash takes the next character with it, whatever it is.
          if (pos_ + 1 >= text_.size()) return true;
          ++pos_;
        }
        any_char();
      }
    });
  }

  std::string_view text_;
  size_t pos_ = 0;
  // The start offset of the farthest failed rule attempt so far; expected_ holds the rules
  // recorded for that start.
  size_t farthest_ = 0;
  std::vector<Rule> expected_;
};

// Each start rule is dispatched to the same method that the grammar itself calls, so a parse from
// an inner rule records its failures exactly as a full parse would.
bool Parser::parse_from(Rule start, Nodes& out) {
  switch (start) {
    case Rule::EOI:
      return eoi(out);
    case Rule::query:
      return query(out);
    case Rule::match_block:
      return match_block(out);
    case Rule::except_block:
      return except_block(out);
    case Rule::optional_block:
      return optional_block(out);
    case Rule::statement:
      return statement(out);
    case Rule::node_decl:
      return node_decl(out);
    case Rule::edge_decl:
      return edge_decl(out);
    case Rule::edge_op:
      return edge_op(out);
    case Rule::neg_labeled_edge:
      return labeled(Rule::neg_labeled_edge, "!-[", out);
    case Rule::labeled_edge:
      return labeled(Rule::labeled_edge, "-[", out);
    case Rule::neg_unlabeled_edge:
      return unlabeled(Rule::neg_unlabeled_edge, "!->", out);
    case Rule::unlabeled_edge:
      return unlabeled(Rule::unlabeled_edge, "->", out);
    case Rule::precedence_decl:
      return precedence_decl(out);
    case Rule::precedence_op:
      return precedence_op(out);
    case Rule::constraint_list:
      return constraint_list(out);
    case Rule::constraint:
      return constraint(out);
    case Rule::feature_constraint:
      return keyed(Rule::feature_constraint, "feats", out);
    case Rule::misc_constraint:
      return keyed(Rule::misc_constraint, "misc", out);
    case Rule::regular_constraint:
      return regular_constraint(out);
    case Rule::constraint_value:
      return constraint_value(out);
    case Rule::constraint_op:
      return constraint_op(out);
    case Rule::feature_key:
      return feature_key(out);
    case Rule::constraint_key:
      return constraint_key(out);
    case Rule::edge_label:
      return edge_label(out);
    case Rule::edge_ident:
      return edge_ident(out);
    case Rule::ident:
      return ident(out);
    case Rule::string_literal:
      return string_literal(out);
    case Rule::string_inner:
      return string_inner(out);
    case Rule::regex_literal:
      return regex_literal(out);
    case Rule::regex_inner:
      return regex_inner(out);
    case Rule::WHITESPACE:
      // These two do not go through rule(), so a failure from them leaves expected_ empty.
      return whitespace();
    case Rule::COMMENT:
      return comment();
  }
  // Reached only for a value outside the enum.
  return false;
}

SyntaxError Parser::syntax_error() const {
  SyntaxError error;
  error.position = farthest_;
  error.expected = expected_;
  // The same rule can fail at one position more than once (ident via node_decl and then via
  // precedence_decl), so after sorting, unique leaves one entry per rule.
  std::stable_sort(error.expected.begin(), error.expected.end());
  error.expected.erase(std::unique(error.expected.begin(), error.expected.end()),
                       error.expected.end());

  size_t line_start = 0;
  for (size_t i = 0; i < farthest_; ++i) {
    const char c = text_[i];
    if (c == '\n') {
      // Offsets before the failure are counted to give the line and column; for example, a failure
      // at the third character of the second line gives 2:3.
      ++error.line;
      error.column = 1;
      line_start = i + 1;
    } else if (c == '\r' && i + 1 < farthest_ && text_[i + 1] == '\n') {
      // The line feed that follows makes the line break.
    } else if (!is_utf8_continuation(c)) {
      ++error.column;
    }
  }
  // The line runs up to and including the next '\n'. When the failure sits on a '\n', that line
  // break ends the shown line.
  size_t line_end = text_.find('\n', farthest_);
  line_end = line_end == std::string_view::npos ? text_.size() : line_end + 1;
  for (char c : text_.substr(line_start, line_end - line_start)) {
    if (c != '\r' && c != '\n') error.line_text += c;
  }
  return error;
}

std::string expected_list(const std::vector<Rule>& rules) {
  std::string out;
  for (size_t i = 0; i < rules.size(); ++i) {
    // One rule prints as "a", two as "a or b", and three as "a, b, or c".
    if (i > 0) out += rules.size() == 2 ? " or " : i + 1 == rules.size() ? ", or " : ", ";
    out += rule_name(rules[i]);
  }
  return out;
}

void dump_into(const ParseNode& node, std::string& out) {
  out += rule_name(node.rule);
  // Only token rules print their text; structural rules show just their name and children.
  switch (node.rule) {
    case Rule::ident:
    case Rule::edge_ident:
    case Rule::edge_label:
    case Rule::feature_key:
    case Rule::constraint_key:
    case Rule::constraint_op:
    case Rule::precedence_op:
    case Rule::string_inner:
    case Rule::regex_inner:
      out += " \"";
      out += node.text;
      out += '"';
      break;
    default:
      break;
  }
  if (node.children.empty()) return;
  out += '(';
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (i > 0) out += ", ";
    dump_into(node.children[i], out);
  }
  out += ')';
}

}  // namespace

std::string_view rule_name(Rule rule) {
  return kRuleNames[static_cast<size_t>(rule)];
}

std::string to_string(const SyntaxError& error) {
  const std::string line = std::to_string(error.line);
  // The margin is as wide as the line number's digits, so the " |" gutters line up under the
  // number.
  const std::string margin(line.size(), ' ');
  std::string underline;
  size_t chars = 0;
  // One placeholder per character before the column puts '^' under the failing character; column 3
  // gives two placeholders.
  for (size_t i = 0; i < error.line_text.size() && chars + 1 < error.column; ++i) {
    const char c = error.line_text[i];
    if (is_utf8_continuation(c)) continue;
    // Tabs are copied so the caret still lines up where a terminal expands them.
    underline += c == '\t' ? '\t' : ' ';
    ++chars;
  }
  underline += "^---";
  std::string out;
  out += margin + "--> " + line + ":" + std::to_string(error.column) + "\n";
  out += margin + " |\n";
  out += line + " | " + error.line_text + "\n";
  out += margin + " | " + underline + "\n";
  out += margin + " |\n";
  out += margin + " = expected " + expected_list(error.expected);
  return out;
}

Result<std::vector<ParseNode>, SyntaxError> QueryParser::parse(Rule start, std::string_view text) {
  // A fresh Parser per call keeps parses independent of one another, and the returned nodes view
  // `text`.
  Parser parser(text);
  std::vector<ParseNode> nodes;
  if (parser.parse_from(start, nodes)) return nodes;
  return unexpected(parser.syntax_error());
}

std::string dump(const ParseNode& node) {
  std::string out;
  dump_into(node, out);
  return out;
}

}  // namespace quorindale
