// Regular-expression values of queries, compiled with RE2.
//
// A value is written in a Perl-derived dialect whose Perl classes (\d, \w,
// \s and their negations) are Unicode-aware and which has a few escapes and
// group forms RE2 lacks. translate_regex rewrites the written expression
// into RE2 syntax with the same meaning, anchored as a whole, and rejects
// what it cannot carry over faithfully (nested classes, class set
// operations, word boundaries, backreferences, look-around, the x and R
// flags, disabling Unicode mode) rather than let RE2 read it differently.
// compile_regex then compiles the translation: UTF-8, case-sensitive, dot
// not matching a line feed, quiet, with the size and nesting limits below.
//
// Thread safety: both functions are pure. The returned RE2 is immutable and
// may be matched from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "text/result.hpp"

namespace re2 {
class RE2;
}

namespace quorindale {

// Compiled programs larger than this many bytes are rejected.
inline constexpr int64_t kRegexSizeLimit = 10 * 1024 * 1024;
// Group nesting allowed in the expression handed to RE2, counting the group
// that anchors the whole expression.
inline constexpr int kRegexNestLimit = 250;
// Unicode class escapes (\d, \D, \w, \W, \p, \P) allowed in one expression.
// Each costs RE2 tens of kilobytes while parsing, and a few hundred of them
// in sequence already exceed the size limit; the cap keeps the memory spent
// on a hostile expression bounded before RE2 gets to measure its size.
inline constexpr size_t kMaxUnicodeClassEscapes = 1000;

// Tokens (characters, escapes, classes, group parentheses, operators)
// allowed in one expression. RE2 walks its parse tree with a budget of a
// million nodes and writes to standard error when a tree exceeds it; the
// cap keeps every tree well inside that budget. An expression this long
// rarely fits the size limit anyway.
inline constexpr size_t kMaxRegexTokens = 500'000;

// The compiled programs of all the expressions of one query together may
// hold at most this many bytes. Each expression is bounded by
// kRegexSizeLimit, but a long query could hold thousands of costly ones, and
// compiling takes time in proportion to the program size (about a second per
// 10 MB here), so without a bound on the sum a query could take hours.
inline constexpr int64_t kQueryRegexSizeLimit = 4 * kRegexSizeLimit;

// Why a written expression was rejected before reaching RE2. `offset` and
// `length` mark the offending part of the written text.
struct RegexSyntaxError {
  size_t offset = 0;
  size_t length = 1;
  std::string reason;
};

// The RE2 form of `written`, anchored at both ends as a whole, or why it
// cannot be translated. Accepts any bytes; invalid UTF-8 is rejected.
Result<std::string, RegexSyntaxError> translate_regex(std::string_view written);

// Compiles `written` as a value that must match a whole field. On failure
// gives the message QueryError::InvalidRegex carries: either
// "Compiled regex exceeds size limit of 10485760 bytes." or a description
// whose first line is "regex parse error:", which shows the written
// expression with a marker line under the offending part, and whose last
// line is "error: " followed by the reason.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_regex(std::string_view written);

// Compiles the expressions of one query: an expression written twice is
// compiled once and shared, and the programs together stay within
// kQueryRegexSizeLimit; the expression that would pass it fails with
// "Compiled regexes of this query exceed the total size limit of 41943040
// bytes.". NOT thread-safe: one per compilation.
class QueryRegexes {
 public:
  Result<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view written);

 private:
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
  int64_t total_size_ = 0;
};

}  // namespace quorindale
