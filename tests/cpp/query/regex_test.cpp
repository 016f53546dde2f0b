/*
 * Checks how written regular expressions are turned into RE2 patterns and compiled.
 * translate_regex gives either the rewritten text, wrapped as \A(?:...)\z, or an error with a
 * reason, a byte offset and a length. compile_regex gives a compiled RE2 or a full message. Tables
 * check four things: accepted expressions match whole values with Unicode meanings of \d, \w and
 * \s; constructs RE2 would read differently or cannot run fail with exact reasons; limits on
 * nesting, class escapes, tokens, compiled size and counted repetition fail with exact texts; and
 * errors are marked under the expression.
 */
#include "query/regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace quorindale {
namespace {

// The matcher searches a field for a match anywhere; the anchoring makes
// that a whole-value test.
bool accepts(const re2::RE2& re, const std::string& value) {
  // A partial match searches anywhere in the value, but every translated pattern begins with \A
  // and ends with \z, so a partial match here is a match of the whole value: "a|b" accepts "a" and
  // rejects "ab".
  return re2::RE2::PartialMatch(value, re);
}

// Folds both outcomes into one string so that a table row can compare it with one EXPECT_EQ.
std::string reason_of(const std::string& written) {
  auto translated = translate_regex(written);
  // A success gets the prefix "translated: ", so it can never equal an expected reason, and a
  // failing check prints the rewritten text.
  return translated ? "translated: " + *translated : translated.error().reason;
}

// The expected strings are compared whole, so any change in the wrapping or in the separators
// between atoms breaks these checks.
TEST(TranslateRegex, AnchorsTheWholeExpression) {
  // The group inside the anchors keeps the alternation under both of them; \Aa|b\z would accept
  // any value starting with "a", such as "ax".
  EXPECT_EQ(*translate_regex("a|b"), "\\A(?:a|b)\\z");
  // A leading flag group stays inside the wrapping group, so its flags reach the whole body and
  // nothing outside it.
  EXPECT_EQ(*translate_regex("(?i)x"), "\\A(?:(?i)x)\\z");
  // Repeated atoms are kept apart so that RE2 cannot merge a?a? into one
  // long repetition, which it compiles in quadratic time.
  EXPECT_EQ(*translate_regex("a?a*?b+c{2}|d+(?i)e"),
            "\\A(?:a?(?:)a*?(?:)b+(?:)c{2}|d+(?:)(?i)e)\\z");
}

// Each row lists values that must match as a whole and values that must not. Several rows rely on
// Unicode meanings: \d takes non-ASCII decimal digits but not "²", and \w takes combining marks,
// joiners and connector punctuation.
TEST(CompileRegex, MatchesWholeValuesWithUnicodeMeaning) {
  struct Case {
    std::string written;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  // Some rows show edges. "a|" accepts the empty value. "[\s\S]" takes any one character, newline
  // included. "(?i)straße" folds case but never expands ß to SS. Without (?m), "a$" rejects "a\n",
  // so $ is the end of the text. "[]a]" and "[a-]" read the first ] and a trailing - as literals.
  const std::vector<Case> cases = {
      {"a|b", {"a", "b"}, {"ab", "ba", "", "xa", "bx"}},
      {"a|", {"a", ""}, {"aa", "b"}},
      {"\\d+", {"12", "١٢٣", "０"}, {"a", "1a", "²"}},
      {"\\D", {"a", "²"}, {"7", "٣"}},
      {"\\w+",
       {"café", "naïve", "жук", "x_y", "a\u200Db", "Ⓐⓑ", "e\u0301", "‿"},
       {"a-b", " ", "€"}},
      {"\\W", {"-", "€", " "}, {"é", "_", "٣"}},
      {"\\s", {" ", "\t", "\u00A0", "\u3000", "\u2028", "\u0085"}, {"a", "\u200B"}},
      {"\\S", {"é", "\u200B"}, {" ", "\u2003", "\n"}},
      {"[\\w-]+", {"é-a", "x"}, {"a b"}},
      {"[^\\d]", {"a"}, {"٣", "1"}},
      {"[\\W\\d]", {"-", "٣"}, {"a"}},
      {"[\\W]", {"-"}, {"a"}},
      {"[^\\s]+", {"ab"}, {"a\u00A0b"}},
      {"[\\s\\S]", {"\n", "é"}, {"ab"}},
      {"\\x{E9}\\xE9\\u00E9\\u{e9}\\U000000E9\\U{E9}", {"éééééé"}, {"eeeeee"}},
      {"[\\x41-\\u{43}]", {"A", "B", "C"}, {"D"}},
      {"a\\.b\\/c\\ d\\-", {"a.b/c d-"}, {"axb/c d-"}},
      {"\\t\\n\\r\\f\\v\\a", {"\t\n\r\f\v\a"}, {"tnrfva"}},
      {"[]a]", {"]", "a"}, {"b"}},
      {"[a-]", {"a", "-"}, {"b"}},
      {"[^-a]", {"b"}, {"-", "a"}},
      {"[]-a]", {"]", "^", "a"}, {"b"}},
      {"[[:alpha:]][[:^digit:]]", {"ab"}, {"a1", "éb"}},
      {"(?<first>a)(?P<second>b)", {"ab"}, {"a"}},
      {"(?u)a(?u:b)(?iu)c", {"abC"}, {"ABC"}},
      {"(?i)straße", {"Straße", "STRAẞE"}, {"STRASSE", "strasse"}},
      {"(?i)[a-c]\\x{E9}(?-i:x)", {"BÉx", "béx"}, {"BÉX", "déx"}},
      {"a.b", {"a\u00E9b"}, {"a\nb", "ab"}},
      {"(?s)a.b", {"a\nb"}, {"ab"}},
      {"a$", {"a"}, {"a\n"}},
      {"(?m)a$\\n^b", {"a\nb"}, {"ab"}},
      {"\\p{Greek}+\\PL", {"αβ1"}, {"ab1"}},
      {"\\pN{2,3}?", {"12", "123"}, {"1", "1234"}},
      {"x{2}y{1,}z{0,1}", {"xxyy", "xxyz"}, {"xyz"}},
      {"^ab$", {"ab"}, {"ab\n"}},
      {"\\Aa\\z", {"a"}, {"aa"}},
      {"(?U)a+", {"aaa"}, {""}},
      {"é+", {"éé"}, {"e"}},
  };
  for (const Case& c : cases) {
    auto compiled = compile_regex(c.written);
    // ASSERT ends the test at the first expression that fails to compile and prints its error,
    // since the value checks below would dereference a failed result.
    ASSERT_TRUE(compiled.ok()) << c.written << "\n" << compiled.error();
    for (const std::string& value : c.accepted) {
      // The first * takes the value out of the result and the second reaches the RE2 object the
      // matcher gets.
      EXPECT_TRUE(accepts(**compiled, value)) << c.written << " on " << value;
    }
    for (const std::string& value : c.rejected) {
      EXPECT_FALSE(accepts(**compiled, value)) << c.written << " on " << value;
    }
  }
}

// Each row pairs an expression with the exact reason translate_regex must give. Rows cover
// look-around, backreferences, octal escapes, nested classes and set operations, word boundaries,
// the x and R flags, turning Unicode off, badly formed flag groups, unknown escapes, bad
// repetitions and ranges, group names, unbalanced groups and classes, hexadecimal escapes outside
// Unicode scalar values, and input that is not UTF-8.
TEST(TranslateRegex, RejectsWhatRe2WouldReadDifferentlyOrCannotDo) {
  struct Case {
    std::string written;
    std::string reason;
  };
  // "[]" counts as unclosed because a ] right after [ is a literal. "[\W]" alone is accepted in
  // the earlier table, while "[^\Wa]" is rejected below. "{2}" and "a(?i)*" fail because a flag
  // group or nothing is no expression to repeat.
  const std::vector<Case> cases = {
      {"a(?=b)", "look-around is not supported"},
      {"(?!a)b", "look-around is not supported"},
      {"(?<=a)b", "look-around is not supported"},
      {"(?<!a)b", "look-around is not supported"},
      {"(a)\\1", "backreferences are not supported"},
      {"(?P<n>a)(?P=n)", "backreferences are not supported"},
      {"\\0", "octal escapes are not supported"},
      {"[a[bc]]", "nested character classes are not supported"},
      {"[[:alpha]]", "nested character classes are not supported"},
      {"[a&&b]", "character class set operations (&&, --, ~~) are not supported"},
      {"[a-z--b]", "character class set operations (&&, --, ~~) are not supported"},
      {"[a--b]", "character class set operations (&&, --, ~~) are not supported"},
      {"[a~~b]", "character class set operations (&&, --, ~~) are not supported"},
      {"\\bx",
       "word boundary assertions (\\b, \\B, \\<, \\>) are not supported: the regex engine "
       "has only ASCII word boundaries"},
      {"\\B",
       "word boundary assertions (\\b, \\B, \\<, \\>) are not supported: the regex engine "
       "has only ASCII word boundaries"},
      {"\\<a\\>",
       "word boundary assertions (\\b, \\B, \\<, \\>) are not supported: the regex "
       "engine has only ASCII word boundaries"},
      {"\\b{start}",
       "word boundary assertions (\\b, \\B, \\<, \\>) are not supported: the regex "
       "engine has only ASCII word boundaries"},
      {"(?x)a b", "flag x (whitespace-insensitive syntax) is not supported"},
      {"(?R)a", "flag R (CRLF line ends) is not supported"},
      {"(?-u)a", "disabling Unicode mode (-u) is not supported"},
      {"(?i-u:a)", "disabling Unicode mode (-u) is not supported"},
      {"(?ii)a", "duplicate flag"},
      {"(?i-)a", "flag negation without a flag"},
      {"(?i-m-s)a", "repeated flag negation"},
      {"(?)a", "empty flag group"},
      {"(?q)a", "unrecognized flag"},
      {"(?i", "unclosed flag group"},
      {"[^\\Wa]", "\\W inside a negated character class is not supported"},
      {"\\C", "unrecognized escape sequence \\C"},
      {"\\Qa\\E", "unrecognized escape sequence \\Q"},
      {"\\e", "unrecognized escape sequence \\e"},
      {"\\Z", "unrecognized escape sequence \\Z"},
      {"\\é", "unrecognized escape sequence \\é"},
      {"a{,5}", "invalid counted repetition: expected {n}, {n,} or {n,m}"},
      {"a{x}", "invalid counted repetition: expected {n}, {n,} or {n,m}"},
      {"{2}", "repetition operator missing expression"},
      {"*a", "repetition operator missing expression"},
      {"a|*", "repetition operator missing expression"},
      {"(*)", "repetition operator missing expression"},
      {"a(?i)*", "repetition operator missing expression"},
      {"a(?u)+", "repetition operator missing expression"},
      {"[\\d-z]", "a class cannot be a range bound"},
      {"[a-\\w]", "a class cannot be a range bound"},
      {"[\\W-z]", "a class cannot be a range bound"},
      {"[z-a]", "invalid character class range: start > end"},
      {"[a-[]", "invalid character class range end"},
      {"(?P<1a>x)",
       "invalid capture group name: expected ASCII letters, digits and _, starting "
       "with a letter or _, then >"},
      {"(?<a.b>x)",
       "invalid capture group name: expected ASCII letters, digits and _, starting "
       "with a letter or _, then >"},
      {"(?P<a>x)(?<a>y)", "duplicate capture group name"},
      {"(?Px)", "unrecognized group syntax"},
      {"(a", "unclosed group"},
      {"a)|(b", "unopened group"},
      {"[a", "unclosed character class"},
      {"[]", "unclosed character class"},
      {"\\x{D800}", "escape is not a Unicode scalar value"},
      {"\\x{110000}", "escape is not a Unicode scalar value"},
      {"\\x{FFFFFFFFFFFF}", "escape is not a Unicode scalar value"},
      {"\\xZ1", "invalid hexadecimal escape"},
      {"\\u12", "invalid hexadecimal escape"},
      {"\\x{}", "invalid hexadecimal escape"},
      {"\\p{L", "unclosed Unicode class"},
      {"\\p1", "invalid Unicode class: expected a letter or {name}"},
      {"[\\A]", "anchors are not allowed in a character class"},
      {"\\", "incomplete escape sequence"},
      {"a\xFF", "invalid UTF-8"},
      {"\xED\xA0\x80", "invalid UTF-8"},
      {"\xC0\xAF", "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_of(c.written), c.reason) << c.written;
  }
}

// Offsets and lengths are in bytes of the written text: in "ab(?=c)" the mark starts at 2 and
// covers the three bytes "(?=", and in "a[xy" it starts at 1 and covers the whole unclosed "[xy".
TEST(TranslateRegex, MarksTheOffendingPart) {
  auto error = translate_regex("ab(?=c)").error();
  EXPECT_EQ(error.offset, 2u);
  EXPECT_EQ(error.length, 3u);
  error = translate_regex("a[xy").error();
  EXPECT_EQ(error.offset, 1u);
  EXPECT_EQ(error.length, 3u);
}

// The group that anchors the expression counts as one level: kRegexNestLimit - 1 written groups
// plus that group reach the limit and pass, while kRegexNestLimit written groups go one past it.
TEST(TranslateRegex, NestingLimitCountsTheAnchoringGroup) {
  // Builds `depth` opening parentheses, the core, then as many closing ones, e.g. depth 2 and "a"
  // give "((a))".
  auto nested = [](int depth, const std::string& core) {
    return std::string(depth, '(') + core + std::string(depth, ')');
  };
  EXPECT_TRUE(compile_regex(nested(kRegexNestLimit - 1, "a")).ok());
  EXPECT_EQ(reason_of(nested(kRegexNestLimit, "a")),
            "nesting limit of 250 exceeded (counting the group that anchors the expression)");
  // A class holding \W with other items becomes a group of its own.
  EXPECT_TRUE(compile_regex(nested(kRegexNestLimit - 1, "[\\W]")).ok());
  // Holding \W with another item turns the class into a group of its own, one more level, so the
  // same depth that passed with "[\W]" alone fails here.
  EXPECT_EQ(reason_of(nested(kRegexNestLimit - 1, "[\\Wa]")),
            "nesting limit of 250 exceeded (counting the group that anchors the expression)");
  // Flag groups nest nothing.
  EXPECT_TRUE(compile_regex(nested(kRegexNestLimit - 1, "(?i)a")).ok());
  // Deep nesting far beyond the limit is rejected without recursion.
  EXPECT_FALSE(compile_regex(nested(1'000'000, "a")).ok());
}

// The caps are tested at the boundary: exactly kMaxUnicodeClassEscapes escapes pass, and one more,
// even inside a class, fails with the count in the message.
TEST(TranslateRegex, CapsUnicodeClassEscapesAndTokens) {
  std::string at_cap;
  for (size_t i = 0; i < kMaxUnicodeClassEscapes; ++i)
    at_cap += "\\d";
  EXPECT_TRUE(compile_regex(at_cap).ok());
  EXPECT_EQ(reason_of(at_cap + "[\\p{L}]"),
            "more than 1000 Unicode class escapes (\\d, \\w, \\p and their negations) in one "
            "expression");
  std::string spaces;
  for (size_t i = 0; i <= kMaxUnicodeClassEscapes; ++i)
    spaces += "\\s";
  // \s is not counted against the cap: one \s more than the cap still compiles, in line with the
  // message, which lists only \d, \w and \p.
  EXPECT_TRUE(compile_regex(spaces).ok());

  // kMaxRegexTokens plain characters are exactly at the token cap; a single "?" more goes past it.
  const std::string at_token_cap(kMaxRegexTokens, 'a');
  EXPECT_TRUE(translate_regex(at_token_cap).ok());
  EXPECT_EQ(reason_of(at_token_cap + "?"), "expression too long: more than 500000 tokens");
}

// Each of these expressions fits the token and escape caps but gives RE2 a program too large to
// build; the smaller "\pL{100}" fits.
TEST(CompileRegex, SizeLimitMessage) {
  // The loop variable is a std::string built from each string literal of the list.
  for (const std::string written : {"\\pL{1000}", "(?:\\w{100}\\d){10}", "\\w{500}\\w{500}"}) {
    auto compiled = compile_regex(written);
    ASSERT_FALSE(compiled.ok()) << written;
    EXPECT_EQ(compiled.error(), "Compiled regex exceeds size limit of 10485760 bytes.") << written;
  }
  EXPECT_TRUE(compile_regex("\\pL{100}").ok());
}

// A message holds a header, each line of the expression indented four spaces, a line of carets
// under the offending part right after the line that holds it, and the reason. A tab before the
// mark is copied into the caret line so the carets line up, and "é" takes one column, so in "é["
// the caret sits at column 1.
TEST(CompileRegex, ParseErrorDescriptions) {
  struct Case {
    std::string written;
    std::string message;
  };
  // The last three rows are errors RE2 reports; their marks still fall on the text they come from,
  // e.g. the six bytes "{1001}" in "a{1001}".
  const std::vector<Case> cases = {
      {"a(", "regex parse error:\n    a(\n     ^\nerror: unclosed group"},
      {"x\t(?=y)",
       "regex parse error:\n    x\t(?=y)\n     \t^^^\nerror: look-around is not supported"},
      {"ab\ncd(?<!x)\nef",
       "regex parse error:\n    ab\n    cd(?<!x)\n      ^^^^\n    ef\nerror: look-around is not "
       "supported"},
      {"é[", "regex parse error:\n    é[\n     ^\nerror: unclosed character class"},
      // Errors RE2 finds are marked where their text stands in the expression.
      {"\\p{Letter}",
       "regex parse error:\n    \\p{Letter}\n    ^^^^^^^^^^\nerror: invalid character class range: "
       "\\p{Letter}"},
      {"ab**", "regex parse error:\n    ab**\n      ^^\nerror: bad repetition operator: **"},
      {"a{1001}",
       "regex parse error:\n    a{1001}\n     ^^^^^^\nerror: invalid repetition size: {1001} (a "
       "counted repetition may repeat at most 1000 times, also when nested)"},
  };
  for (const Case& c : cases) {
    auto compiled = compile_regex(c.written);
    ASSERT_FALSE(compiled.ok()) << c.written;
    EXPECT_EQ(compiled.error(), c.message) << c.written;
  }
}

}  // namespace
}  // namespace quorindale
