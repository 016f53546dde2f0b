#include "query/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>
#include <vector>

#include "text/utf8.hpp"

namespace quorindale {
namespace {

// Unicode \w: Alphabetic, marks, decimal digits, connector punctuation and
// Join_Control. RE2 has no Alphabetic property; Alphabetic is the letters,
// Nl and Other_Alphabetic, whose members outside the marks are the circled
// and squared Latin letters listed here.
constexpr std::string_view kWordItems =
    "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}-\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// Unicode \s: the White_Space property, and its complement for \S.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}-\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}"
    "\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}"
    "\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

constexpr std::string_view kPosixClassNames[] = {
    "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
    "lower", "print", "punct", "space", "upper", "word",  "xdigit",
};

constexpr std::string_view kAnchorOpen = "\\A(?:";
constexpr std::string_view kAnchorClose = ")\\z";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_escape(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
  return buffer;
}

// One item of a bracketed class: a single character (which may end a
// range), a set of characters in RE2 class syntax, or \W, which RE2 can
// only take as a negated class of its own.
struct ClassItem {
  enum class Kind : uint8_t { Char, Set, NonWord };
  Kind kind = Kind::Char;
  char32_t c = 0;
  std::string set;
};

// The translation of one expression. Walks the written text once, from left
// to right, without recursion: groups are tracked by a stack of their start
// offsets, and classes, which cannot nest here, by a flat loop.
class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  Result<std::string, RegexSyntaxError> run();

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }
  bool has(size_t ahead) const { return pos_ + ahead < in_.size(); }

  // Records the first error; the caller then stops.
  bool fail(size_t offset, size_t length, std::string reason) {
    error_ = RegexSyntaxError{offset, std::max<size_t>(length, 1), std::move(reason)};
    return false;
  }
  bool count_unicode_class(size_t start) {
    if (++unicode_class_escapes_ <= kMaxUnicodeClassEscapes) return true;
    return fail(start, pos_ - start,
                "more than " + std::to_string(kMaxUnicodeClassEscapes) +
                    " Unicode class escapes (\\d, \\w, \\p and their negations) in one expression");
  }
  bool open_nesting_level(size_t start) {
    if (depth_ + 1 <= kRegexNestLimit) return true;
    return fail(start, 1,
                "nesting limit of " + std::to_string(kRegexNestLimit) +
                    " exceeded (counting the group that anchors the expression)");
  }

  bool step();
  bool escape_outside_class();
  bool group_open();
  bool push_group(size_t start);
  bool flags(size_t start);
  bool counted_repetition();
  bool bracketed_class();
  bool class_item(ClassItem& item);
  bool class_escape(ClassItem& item);
  bool char_escape(size_t start, char32_t& c);
  bool hex_escape_value(size_t start, size_t fixed_digits, char32_t& c);
  bool unicode_property(size_t start, std::string& text);

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  // Nesting of the expression as RE2 sees it; the anchoring group is 1.
  int depth_ = 1;
  std::vector<size_t> open_groups_;
  std::unordered_set<std::string> group_names_;
  size_t unicode_class_escapes_ = 0;
  size_t tokens_ = 0;
  // Whether a repetition operator here has something to repeat: not at the
  // start of a group or alternative, nor after a flag group.
  bool can_repeat_ = false;
  // Whether the last token was a repetition operator.
  bool after_repetition_ = false;
  RegexSyntaxError error_;
};

Result<std::string, RegexSyntaxError> Translator::run() {
  if (const std::optional<Utf8Error> bad = check_utf8(in_)) {
    return unexpected(RegexSyntaxError{bad->valid_up_to, 1, "invalid UTF-8"});
  }
  out_.reserve(in_.size() + kAnchorOpen.size() + kAnchorClose.size());
  out_ += kAnchorOpen;
  while (!at_end()) {
    if (!step()) return unexpected(std::move(error_));
  }
  if (!open_groups_.empty()) {
    return unexpected(RegexSyntaxError{open_groups_.back(), 1, "unclosed group"});
  }
  out_ += kAnchorClose;
  return std::move(out_);
}

bool Translator::step() {
  const size_t start = pos_;
  if (++tokens_ > kMaxRegexTokens) {
    return fail(start, in_.size() - start,
                "expression too long: more than " + std::to_string(kMaxRegexTokens) + " tokens");
  }
  const char c = peek();
  // RE2 merges a repetition with a following repetition of the same atom
  // (a?a?a? becomes a{0,3}) without its own limit of 1000, and compiles such
  // a merged chain in quadratic time. An empty group after each repetition
  // keeps the written repetitions apart; it matches the empty string and
  // nests nothing.
  const bool repetition = c == '*' || c == '+' || c == '?' || c == '{';
  if (after_repetition_ && !repetition && c != '|' && c != ')') out_ += "(?:)";
  after_repetition_ = repetition;
  switch (c) {
    case '\\':
      return escape_outside_class();
    case '(':
      return group_open();
    case ')':
      if (open_groups_.empty()) return fail(start, 1, "unopened group");
      open_groups_.pop_back();
      --depth_;
      ++pos_;
      out_ += ')';
      can_repeat_ = true;
      return true;
    case '[':
      if (!bracketed_class()) return false;
      can_repeat_ = true;
      return true;
    case '|':
      ++pos_;
      out_ += '|';
      can_repeat_ = false;
      return true;
    case '*':
    case '+':
    case '?':
    case '{':
      if (!can_repeat_) return fail(start, 1, "repetition operator missing expression");
      if (c == '{') return counted_repetition();
      ++pos_;
      out_ += c;
      return true;
    default: {
      // Literals, '.', '^', '$', '}' and ']' mean the same to RE2.
      size_t next = pos_;
      decode_at(in_, &next);
      out_.append(in_.substr(pos_, next - pos_));
      pos_ = next;
      can_repeat_ = true;
      return true;
    }
  }
}

bool Translator::counted_repetition() {
  const size_t start = pos_;
  size_t i = pos_ + 1;
  auto digits = [&] {
    const size_t from = i;
    while (i < in_.size() && is_ascii_digit(in_[i]))
      ++i;
    return i > from;
  };
  bool valid = digits();
  if (valid && i < in_.size() && in_[i] == ',') {
    ++i;
    digits();
  }
  valid = valid && i < in_.size() && in_[i] == '}';
  if (!valid) return fail(start, 1, "invalid counted repetition: expected {n}, {n,} or {n,m}");
  ++i;
  out_.append(in_.substr(start, i - start));
  pos_ = i;
  return true;
}

bool Translator::escape_outside_class() {
  const size_t start = pos_;
  if (!has(1)) return fail(start, 1, "incomplete escape sequence");
  const char c = peek(1);
  can_repeat_ = true;
  switch (c) {
    case 'd':
    case 'D':
      pos_ += 2;
      out_ += c == 'd' ? "\\p{Nd}" : "\\P{Nd}";
      return count_unicode_class(start);
    case 'w':
    case 'W':
      pos_ += 2;
      out_ += c == 'w' ? "[" : "[^";
      out_ += kWordItems;
      out_ += ']';
      return count_unicode_class(start);
    case 's':
    case 'S':
      pos_ += 2;
      out_ += '[';
      out_ += c == 's' ? kSpaceItems : kNonSpaceItems;
      out_ += ']';
      return true;
    case 'p':
    case 'P': {
      std::string text;
      if (!unicode_property(start, text)) return false;
      out_ += text;
      return count_unicode_class(start);
    }
    case 'A':
    case 'z':
      pos_ += 2;
      out_ += '\\';
      out_ += c;
      return true;
    default: {
      char32_t value = 0;
      if (!char_escape(start, value)) return false;
      out_ += hex_escape(value);
      return true;
    }
  }
}

// The escapes that stand for one character, inside or outside a class.
bool Translator::char_escape(size_t start, char32_t& value) {
  const char c = peek(1);
  switch (c) {
    case 'a':
      value = 0x7;
      break;
    case 'f':
      value = 0xC;
      break;
    case 't':
      value = 0x9;
      break;
    case 'n':
      value = 0xA;
      break;
    case 'r':
      value = 0xD;
      break;
    case 'v':
      value = 0xB;
      break;
    case 'x':
      return hex_escape_value(start, 2, value);
    case 'u':
      return hex_escape_value(start, 4, value);
    case 'U':
      return hex_escape_value(start, 8, value);
    case 'b':
    case 'B':
    case '<':
    case '>':
      return fail(start, 2,
                  "word boundary assertions (\\b, \\B, \\<, \\>) are not supported: "
                  "the regex engine has only ASCII word boundaries");
    case '0':
      return fail(start, 2, "octal escapes are not supported");
    default:
      if (is_ascii_digit(c)) return fail(start, 2, "backreferences are not supported");
      if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c)) {
        // Escaped ASCII punctuation, space or control character: itself.
        value = static_cast<unsigned char>(c);
        break;
      }
      {
        size_t next = pos_ + 1;
        decode_at(in_, &next);
        return fail(
            start, next - start,
            "unrecognized escape sequence \\" + std::string(in_.substr(pos_ + 1, next - pos_ - 1)));
      }
  }
  pos_ += 2;
  return true;
}

// \xHH, \uHHHH, \UHHHHHHHH (exactly `fixed_digits` digits) or the braced
// form \x{H...} of any of them.
bool Translator::hex_escape_value(size_t start, size_t fixed_digits, char32_t& value) {
  size_t i = pos_ + 2;
  const bool braced = i < in_.size() && in_[i] == '{';
  if (braced) ++i;
  const size_t first_digit = i;
  uint32_t v = 0;
  bool too_large = false;
  while (i < in_.size() && hex_value(in_[i]) >= 0 && (braced || i - first_digit < fixed_digits)) {
    v = v * 16 + static_cast<uint32_t>(hex_value(in_[i]));
    if (v > 0x10FFFF) {
      too_large = true;
      v = 0x110000;
    }
    ++i;
  }
  const size_t n_digits = i - first_digit;
  bool valid = braced ? n_digits > 0 && i < in_.size() && in_[i] == '}' : n_digits == fixed_digits;
  if (!valid) {
    return fail(start, std::min(i + 1, in_.size()) - start, "invalid hexadecimal escape");
  }
  if (braced) ++i;
  if (too_large || (v >= 0xD800 && v <= 0xDFFF)) {
    return fail(start, i - start, "escape is not a Unicode scalar value");
  }
  pos_ = i;
  value = v;
  return true;
}

// \pL, \PL, \p{Name}, \P{Name}: copied for RE2, which knows the general
// categories by their short names and the scripts.
bool Translator::unicode_property(size_t start, std::string& text) {
  size_t i = pos_ + 2;
  if (i < in_.size() && in_[i] == '{') {
    const size_t close = in_.find('}', i);
    if (close == std::string_view::npos) {
      return fail(start, in_.size() - start, "unclosed Unicode class");
    }
    i = close + 1;
  } else if (i < in_.size() && is_ascii_alpha(in_[i])) {
    ++i;
  } else {
    return fail(start, 2, "invalid Unicode class: expected a letter or {name}");
  }
  text = std::string(in_.substr(start, i - start));
  pos_ = i;
  return true;
}

bool Translator::group_open() {
  const size_t start = pos_;
  if (peek(1) != '?') {
    ++pos_;
    out_ += '(';
    return push_group(start);
  }
  const char kind = peek(2);
  const char after = peek(3);
  if (kind == '=' || kind == '!' || (kind == '<' && (after == '=' || after == '!'))) {
    return fail(start, kind == '<' ? 4 : 3, "look-around is not supported");
  }
  if (kind == 'P' && after == '=') return fail(start, 4, "backreferences are not supported");
  if (kind != 'P' && kind != '<') return flags(start);
  size_t i = pos_ + (kind == 'P' ? 3 : 2);
  if (i >= in_.size() || in_[i] != '<') return fail(start, 3, "unrecognized group syntax");
  const size_t name_start = ++i;
  while (i < in_.size() && (is_ascii_alnum(in_[i]) || in_[i] == '_'))
    ++i;
  const std::string_view name = in_.substr(name_start, i - name_start);
  if (i >= in_.size() || in_[i] != '>' || name.empty() || is_ascii_digit(name[0])) {
    return fail(start, std::min(i + 1, in_.size()) - start,
                "invalid capture group name: expected ASCII letters, digits and _, "
                "starting with a letter or _, then >");
  }
  if (!group_names_.emplace(name).second) {
    return fail(name_start, name.size(), "duplicate capture group name");
  }
  pos_ = i + 1;
  out_ += "(?P<";
  out_ += name;
  out_ += '>';
  return push_group(start);
}

bool Translator::push_group(size_t start) {
  if (!open_nesting_level(start)) return false;
  open_groups_.push_back(start);
  ++depth_;
  can_repeat_ = false;
  return true;
}

// (?flags) or (?flags: with flags from i, m, s, U and u, and one "-" before
// the flags to clear. u (Unicode mode) is always on, so it is dropped.
bool Translator::flags(size_t start) {
  size_t i = pos_ + 2;
  std::string kept;
  std::string seen;
  bool negated = false;
  bool flag_after_negation = false;
  for (;; ++i) {
    if (i >= in_.size()) return fail(start, i - start, "unclosed flag group");
    const char c = in_[i];
    if (c == ')' || c == ':') break;
    if (c == '-') {
      if (negated) return fail(i, 1, "repeated flag negation");
      negated = true;
      kept += '-';
      continue;
    }
    if (seen.find(c) != std::string::npos) return fail(i, 1, "duplicate flag");
    seen += c;
    flag_after_negation = negated;
    switch (c) {
      case 'i':
      case 'm':
      case 's':
      case 'U':
        kept += c;
        break;
      case 'u':
        if (negated) return fail(i, 1, "disabling Unicode mode (-u) is not supported");
        break;
      case 'x':
        return fail(i, 1, "flag x (whitespace-insensitive syntax) is not supported");
      case 'R':
        return fail(i, 1, "flag R (CRLF line ends) is not supported");
      default: {
        size_t next = i;
        decode_at(in_, &next);
        return fail(i, next - i, "unrecognized flag");
      }
    }
  }
  const bool opens_group = in_[i] == ':';
  if (negated && !flag_after_negation) return fail(i - 1, 1, "flag negation without a flag");
  if (seen.empty() && !opens_group) return fail(start, i + 1 - start, "empty flag group");
  pos_ = i + 1;
  if (opens_group) {
    out_ += "(?" + kept + ":";
    return push_group(start);
  }
  // A flag group sets flags for the rest of its group and is nothing to
  // repeat. One holding only u leaves nothing to hand on.
  if (!kept.empty()) out_ += "(?" + kept + ")";
  can_repeat_ = false;
  return true;
}

bool Translator::bracketed_class() {
  const size_t start = pos_;
  ++pos_;
  const bool negated = peek() == '^';
  if (negated) ++pos_;
  std::string items;
  bool has_items = false;
  bool non_word = false;
  for (bool first = true;; first = false) {
    if (at_end()) return fail(start, pos_ - start, "unclosed character class");
    const char c = peek();
    if (c == ']' && !first) {
      ++pos_;
      break;
    }
    if ((c == '&' || c == '-' || c == '~') && peek(1) == c) {
      return fail(pos_, 2, "character class set operations (&&, --, ~~) are not supported");
    }
    ClassItem item;
    const size_t item_start = pos_;
    if (!class_item(item)) return false;
    const bool range = peek() == '-' && has(1) && peek(1) != ']';
    if (range && peek(1) == '-') {
      return fail(pos_, 2, "character class set operations (&&, --, ~~) are not supported");
    }
    if (range && item.kind != ClassItem::Kind::Char) {
      return fail(item_start, pos_ + 1 - item_start, "a class cannot be a range bound");
    }
    if (item.kind == ClassItem::Kind::NonWord) {
      non_word = true;
      continue;
    }
    has_items = true;
    if (item.kind == ClassItem::Kind::Set) {
      items += item.set;
      continue;
    }
    if (!range) {
      items += hex_escape(item.c);
      continue;
    }
    ++pos_;
    if (peek() == '[') return fail(pos_, 1, "invalid character class range end");
    ClassItem end;
    if (!class_item(end)) return false;
    if (end.kind != ClassItem::Kind::Char) {
      return fail(item_start, pos_ - item_start, "a class cannot be a range bound");
    }
    if (end.c < item.c) {
      return fail(item_start, pos_ - item_start, "invalid character class range: start > end");
    }
    items += hex_escape(item.c) + "-" + hex_escape(end.c);
  }
  if (!non_word) {
    out_ += negated ? "[^" : "[";
    out_ += items;
    out_ += ']';
    return true;
  }
  // \W is the complement of a union RE2 cannot negate inside a class, so a
  // class holding it becomes an alternation of \W and the other items.
  if (negated) {
    return fail(start, pos_ - start, "\\W inside a negated character class is not supported");
  }
  if (!has_items) {
    out_ += "[^";
    out_ += kWordItems;
    out_ += ']';
    return true;
  }
  if (!open_nesting_level(start)) return false;
  out_ += "(?:[^";
  out_ += kWordItems;
  out_ += "]|[" + items + "])";
  return true;
}

bool Translator::class_item(ClassItem& item) {
  const char c = peek();
  if (c == '\\') return class_escape(item);
  if (c == '[') {
    // Only [:name:] and [:^name:] may stand inside a class.
    if (peek(1) == ':') {
      const size_t close = in_.find(":]", pos_ + 2);
      if (close != std::string_view::npos) {
        std::string_view name = in_.substr(pos_ + 2, close - pos_ - 2);
        if (!name.empty() && name[0] == '^') name.remove_prefix(1);
        if (std::find(std::begin(kPosixClassNames), std::end(kPosixClassNames), name) !=
            std::end(kPosixClassNames)) {
          item.kind = ClassItem::Kind::Set;
          item.set = std::string(in_.substr(pos_, close + 2 - pos_));
          pos_ = close + 2;
          return true;
        }
      }
    }
    return fail(pos_, 1, "nested character classes are not supported");
  }
  item.kind = ClassItem::Kind::Char;
  item.c = decode_at(in_, &pos_);
  return true;
}

bool Translator::class_escape(ClassItem& item) {
  const size_t start = pos_;
  if (!has(1)) return fail(start, 1, "incomplete escape sequence");
  const char c = peek(1);
  item.kind = ClassItem::Kind::Set;
  switch (c) {
    case 'd':
    case 'D':
      pos_ += 2;
      item.set = c == 'd' ? "\\p{Nd}" : "\\P{Nd}";
      return count_unicode_class(start);
    case 'w':
      pos_ += 2;
      item.set = std::string(kWordItems);
      return count_unicode_class(start);
    case 'W':
      pos_ += 2;
      item.kind = ClassItem::Kind::NonWord;
      return count_unicode_class(start);
    case 's':
    case 'S':
      pos_ += 2;
      item.set = std::string(c == 's' ? kSpaceItems : kNonSpaceItems);
      return true;
    case 'p':
    case 'P':
      if (!unicode_property(start, item.set)) return false;
      return count_unicode_class(start);
    case 'A':
    case 'z':
      return fail(start, 2, "anchors are not allowed in a character class");
    default:
      item.kind = ClassItem::Kind::Char;
      return char_escape(start, item.c);
  }
}

// Marks [offset, offset + length) of `expression` under the line holding
// `offset`, keeping tabs so that the marker lines up.
std::string regex_parse_error(std::string_view expression, size_t offset, size_t length,
                              std::string_view reason) {
  offset = std::min(offset, expression.size());
  std::string out = "regex parse error:\n";
  size_t line_start = 0;
  for (;;) {
    size_t line_end = expression.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = expression.size();
    out += "    ";
    out.append(expression.substr(line_start, line_end - line_start));
    out += '\n';
    if (offset >= line_start && offset <= line_end) {
      out += "    ";
      size_t marks = 0;
      for (size_t i = line_start; i < line_end && i < offset + length; ++i) {
        if (is_utf8_continuation(expression[i])) continue;
        if (i < offset) {
          out += expression[i] == '\t' ? '\t' : ' ';
        } else {
          out += '^';
          ++marks;
        }
      }
      if (marks == 0) out += '^';
      out += '\n';
    }
    if (line_end == expression.size()) break;
    line_start = line_end + 1;
  }
  out += "error: ";
  out += reason;
  return out;
}

std::string size_limit_message() {
  return "Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes.";
}

// RE2 counts a program in instructions; this is what one costs in memory,
// the unit of the limits.
constexpr int64_t kBytesPerInstruction = 16;

}  // namespace

Result<std::string, RegexSyntaxError> translate_regex(std::string_view written) {
  return Translator(written).run();
}

Result<std::shared_ptr<const re2::RE2>, std::string> compile_regex(std::string_view written) {
  auto translated = translate_regex(written);
  if (!translated) {
    const RegexSyntaxError& e = translated.error();
    return unexpected(regex_parse_error(written, e.offset, e.length, e.reason));
  }
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_log_errors(false);
  options.set_max_mem(kRegexSizeLimit);
  options.set_literal(false);
  options.set_never_nl(false);
  options.set_dot_nl(false);
  options.set_never_capture(false);
  options.set_case_sensitive(true);
  auto compiled = std::make_shared<const re2::RE2>(*translated, options);
  if (compiled->ok()) return std::shared_ptr<const re2::RE2>(std::move(compiled));
  if (compiled->error_code() == RE2::ErrorPatternTooLarge) return unexpected(size_limit_message());
  // What RE2 still rejects stands as written in the expression (the
  // translation keeps repetitions, property names and group syntax), so the
  // offending part is marked there.
  const std::string& arg = compiled->error_arg();
  const size_t at = arg.empty() ? std::string_view::npos : written.find(arg);
  std::string reason = compiled->error();
  if (compiled->error_code() == RE2::ErrorRepeatSize) {
    reason += " (a counted repetition may repeat at most 1000 times, also when nested)";
  }
  return unexpected(regex_parse_error(written, at == std::string_view::npos ? 0 : at,
                                      at == std::string_view::npos ? written.size() : arg.size(),
                                      reason));
}

Result<std::shared_ptr<const re2::RE2>, std::string> QueryRegexes::compile(
    std::string_view written) {
  const std::string key(written);
  if (auto it = compiled_.find(key); it != compiled_.end()) return it->second;
  auto compiled = compile_regex(written);
  if (!compiled) return compiled;
  total_size_ += int64_t{(*compiled)->ProgramSize()} * kBytesPerInstruction;
  if (total_size_ > kQueryRegexSizeLimit) {
    return unexpected("Compiled regexes of this query exceed the total size limit of " +
                      std::to_string(kQueryRegexSizeLimit) + " bytes.");
  }
  compiled_.emplace(key, *compiled);
  return compiled;
}

}  // namespace quorindale
