#include "treebank/conllu.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "treebank/column_cache.hpp"
#include "treebank/line_reader.hpp"
#include "treebank/short_sym_cache.hpp"

namespace quorindale {
namespace conllu {
namespace {

using Kind = ParseError::Kind;

constexpr int kColumns = 10;

// A forward reference (HEAD beyond the word's own position) read in the current
// sentence, kept with a copy of its line in case the sentence ends before the
// head word. Only a head above every earlier one is kept: a later word with a
// lower head can offend only when an earlier recorded one does too.
struct PendingHead {
  uint32_t position;
  // HEAD - 1, not clamped to a position.
  uint64_t head;
  uint64_t line_num;
  // The line in State::pending_text, and the HEAD column within the line.
  size_t line_begin;
  size_t line_size;
  size_t head_begin;
  size_t head_size;
};

enum class LineOutcome : uint8_t { kAccepted, kRejected, kPoolRefused, kSentenceFull };

ParseError make_error(Kind kind) {
  ParseError e;
  e.kind = kind;
  return e;
}

ParseError missing_field(uint64_t field_num) {
  ParseError e = make_error(Kind::MissingField);
  e.field_num = field_num;
  return e;
}

ParseError utf8_error(Utf8Error detail) {
  ParseError e = make_error(Kind::Utf8Error);
  e.utf8 = detail;
  return e;
}

ParseError io_error(IoError io) {
  ParseError e = make_error(Kind::IoError);
  e.io = std::move(io);
  return e;
}

// An error quoting column bytes: the bytes as text, or a Utf8Error for them
// when they are not UTF-8.
ParseError quoting_error(Kind kind, std::string_view bytes) {
  if (const std::optional<Utf8Error> bad = check_utf8(bytes)) return utf8_error(*bad);
  ParseError e = make_error(kind);
  std::string text(bytes);
  switch (kind) {
    case Kind::InvalidFeatsPair:
    case Kind::InvalidMiscPair:
      e.pair = std::move(text);
      break;
    case Kind::UnsupportedToken:
    case Kind::InvalidTokenId:
      e.token_id = std::move(text);
      break;
    default:
      e.head = std::move(text);
      break;
  }
  return e;
}

ParseError line_error(uint64_t line_num, std::string_view line, std::string message) {
  ParseError e = make_error(Kind::LineError);
  e.line_num = line_num;
  e.line_content = decode_utf8_lossy(line);
  e.message = std::move(message);
  return e;
}

// The columns of a token line: column i is line[ends[i] + 1, ends[i + 1]),
// with ends[0] = -1 (wrapping to 0 at the + 1). `count` tabs are recorded, up
// to kColumns of them (one more than a token line holds, to see an eleventh
// column), and ends[count + 1] is the line's size.
struct Columns {
  size_t ends[kColumns + 2];
  int count;

  std::string_view get(std::string_view line, int i) const {
    // ends[0] + 1 wraps to 0 in unsigned arithmetic, before it meets the pointer.
    return std::string_view(line.data() + (ends[i] + 1), ends[i + 1] - ends[i] - 1);
  }
};

// A mask of the tabs in the 64 bytes at p: bit i for p[i].
inline uint64_t tab_mask(const char* p) {
  const __m128i tab = _mm_set1_epi8('\t');
  const auto mask16 = [&](int offset) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tab)))};
  };
  return mask16(0) | (mask16(16) << 16) | (mask16(32) << 32) | (mask16(48) << 48);
}

// Bits 0 to n - 1.
inline uint64_t low_bits(size_t n) {
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// The tabs of the first 128 bytes sit in two masks, and each step takes the
// lowest tab of either without a branch, so the step from the first 64 bytes to
// the next (at a different column in every line) costs no misprediction. Only
// lines longer than 128 bytes go on block by block.
// REQUIRES: LineReader::kReadablePastEnd bytes after the line are readable.
inline void find_columns(std::string_view line, Columns* columns) {
  const size_t n = line.size();
  size_t* const ends = columns->ends;
  ends[0] = SIZE_MAX;
  uint64_t low = tab_mask(line.data()) & low_bits(n);
  uint64_t high = n > 64 ? tab_mask(line.data() + 64) & low_bits(n - 64) : 0;
  int count = 0;
  for (; count < kColumns && (low | high) != 0; ++count) {
    const bool in_low = low != 0;
    const uint64_t tabs = in_low ? low : high;
    ends[count + 1] = (in_low ? 0 : 64) + static_cast<size_t>(__builtin_ctzll(tabs));
    const uint64_t rest = tabs & (tabs - 1);
    low = in_low ? rest : 0;
    high = in_low ? high : rest;
  }
  for (size_t block = 128; count < kColumns && block < n; block += 64) {
    uint64_t tabs = tab_mask(line.data() + block) & low_bits(n - block);
    for (; count < kColumns && tabs != 0; ++count) {
      ends[count + 1] = block + static_cast<size_t>(__builtin_ctzll(tabs));
      tabs &= tabs - 1;
    }
  }
  ends[count + 1] = n;
  columns->count = count;
}

// The offset of the first `c` in s[from, s.size()), or s.size().
// REQUIRES: 16 bytes after `s` are readable.
inline size_t find_byte(std::string_view s, size_t from, char c) {
  const __m128i needle = _mm_set1_epi8(c);
  for (size_t at = from; at < s.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, needle)));
    if (mask != 0) return std::min(at + static_cast<size_t>(__builtin_ctz(mask)), s.size());
  }
  return s.size();
}

struct HeadValue {
  bool present;
  // HEAD - 1: the head's position when it names a word of the sentence.
  uint64_t position;
};

// "0" and "_" give no head; a number of at least 1 gives HEAD - 1; anything
// else, the empty column and "00" included, fails.
std::optional<HeadValue> parse_head(std::string_view s) {
  if (s.size() == 1 && (s[0] == '0' || s[0] == '_')) return HeadValue{false, 0};
  const std::optional<uint64_t> n = bs_atoi(s);
  if (!n || *n == 0) return std::nullopt;
  return HeadValue{true, *n - 1};
}

}  // namespace

struct TreeIterator::State {
  LineReader lines;
  // Line reads started so far: while a line is handled, its 1-based number.
  uint64_t line_num = 0;
  BytestringPool pool;
  // Set by an IoError or the end of the input: nothing is read any more.
  bool ended = false;
  // Set by a rejected line that drops its sentence: the lines up to the blank
  // line that ends it are still checked, but no tree comes of them.
  bool dropping = false;
  // The sentence being read. Reused, so that words cost no allocation.
  TreeBuilder tree;
  std::vector<PendingHead> pending;
  std::string pending_text;
  // The head of pending.back(), or 0 when pending is empty.
  uint64_t pending_max = 0;
  // Set when a read that may not wait found no more bytes at hand: the
  // sentence being read goes on at the next call, from these.
  bool later = false;
  uint64_t later_word_id = 0;
  bool later_has_content = false;

  // Pairs of FEATS and MISC columns met before.
  ColumnCache column_cache;
  // Tags, relations and FEATS and MISC pieces are interned through this; FORM
  // and LEMMA go to the pool directly (see parse_line).
  ShortSymCache short_syms;

  State(LineReader reader, BytestringPool string_pool)
      : lines(std::move(reader)),
        pool(std::move(string_pool)),
        tree(TreeBuilder::with_metadata(pool, std::nullopt, Metadata())),
        short_syms(pool) {}

  // Forgets the sentence being read: its words, comments and forward heads.
  void start_sentence() {
    tree.clear_sentence();
    pending.clear();
    pending_text.clear();
    pending_max = 0;
  }

  // One FEATS or MISC column into `tree.pairs`, key then value interned per
  // piece, left to right. "_" gives no pairs. The line's outcome so far:
  // accepted, rejected or refused by the pool.
  LineOutcome parse_features(std::string_view column, Kind rejection, ParseError* error) {
    if (column.size() == 1 && column[0] == '_') return LineOutcome::kAccepted;
    if (const std::optional<std::span<const SymPair>> cached = column_cache.find(column)) {
      // A few pairs: push_back beats the general range insert here.
      for (const SymPair& pair : *cached)
        tree.pairs.push_back(pair);
      return LineOutcome::kAccepted;
    }
    const size_t first_pair = tree.pairs.size();
    const LineOutcome outcome = parse_pairs(column, rejection, error);
    if (outcome == LineOutcome::kAccepted) {
      column_cache.store(column, std::span<const SymPair>(tree.pairs).subspan(first_pair));
    }
    return outcome;
  }

  LineOutcome parse_pairs(std::string_view column, Kind rejection, ParseError* error) {
    for (size_t at = 0;;) {
      const size_t piece_end = find_byte(column, at, '|');
      const size_t eq = find_byte(std::string_view(column.data(), piece_end), at, '=');
      if (eq == piece_end) {
        *error = quoting_error(rejection, column.substr(at, piece_end - at));
        return LineOutcome::kRejected;
      }
      const std::optional<Sym> key = short_syms.get_or_intern_padded(column.substr(at, eq - at));
      if (!key) return LineOutcome::kPoolRefused;
      const std::optional<Sym> value =
          short_syms.get_or_intern_padded(column.substr(eq + 1, piece_end - eq - 1));
      if (!value) return LineOutcome::kPoolRefused;
      tree.pairs.push_back(SymPair{*key, *value});
      if (piece_end == column.size()) return LineOutcome::kAccepted;
      at = piece_end + 1;
    }
  }

  // One token line into `tree`. The columns are checked left to right, so the
  // first failing check decides the error.
  LineOutcome parse_line(std::string_view line, uint64_t word_id, ParseError* error) {
    Columns columns;
    find_columns(line, &columns);
    const int count = columns.count;
    const auto column = [&](int i) { return columns.get(line, i); };

    // FORM and LEMMA are the columns whose strings are many and whose pool
    // slots are far: start those loads now, parse the rest while they arrive.
    // Most lemmas are their word form, and then need no lookup of their own.
    ByteInterner::Prepared form_lookup;
    ByteInterner::Prepared lemma_lookup;
    bool lemma_is_form = false;
    if (count >= 2) {
      form_lookup = pool.prepare_padded(column(1));
      lemma_is_form = column(2) == column(1);
      if (!lemma_is_form) lemma_lookup = pool.prepare_padded(column(2));
    }

    const std::string_view id = column(0);
    // A multiword range line: nothing else in it matters.
    if (id.find('-') != std::string_view::npos) return LineOutcome::kAccepted;
    // parse_id
    if (id.find('.') != std::string_view::npos) {
      *error = quoting_error(Kind::UnsupportedToken, id);
      return LineOutcome::kRejected;
    }
    const std::optional<uint64_t> token_id = bs_atoi(id);
    if (!token_id) {
      *error = quoting_error(Kind::InvalidTokenId, id);
      return LineOutcome::kRejected;
    }

    if (count < 5) {
      *error = missing_field(count + 1);
      return LineOutcome::kRejected;
    }
    const uint32_t feats_begin = static_cast<uint32_t>(tree.pairs.size());
    if (const LineOutcome outcome = parse_features(column(5), Kind::InvalidFeatsPair, error);
        outcome != LineOutcome::kAccepted) {
      return outcome;
    }
    const uint32_t feats_end = static_cast<uint32_t>(tree.pairs.size());

    if (count < 6) {
      *error = missing_field(6);
      return LineOutcome::kRejected;
    }
    const std::string_view head_column = column(6);
    const std::optional<HeadValue> head = parse_head(head_column);
    if (!head) {
      *error = quoting_error(Kind::InvalidHead, head_column);
      return LineOutcome::kRejected;
    }

    if (count < 7) {
      *error = missing_field(7);
      return LineOutcome::kRejected;
    }
    const std::string_view deprel = column(7);
    if (count < 8) {
      *error = missing_field(8);
      return LineOutcome::kRejected;
    }
    const std::string_view deps = column(8);
    if (deps.size() != 1 || deps[0] != '_') {
      *error = make_error(Kind::UnsupportedExtendedDeprels);
      return LineOutcome::kRejected;
    }
    if (count < 9) {
      *error = missing_field(9);
      return LineOutcome::kRejected;
    }
    if (const LineOutcome outcome = parse_features(column(9), Kind::InvalidMiscPair, error);
        outcome != LineOutcome::kAccepted) {
      return outcome;
    }
    if (count == kColumns) {
      *error = make_error(Kind::TooManyFields);
      return LineOutcome::kRejected;
    }

    if (tree.words.size() >= kMaxWords) return LineOutcome::kSentenceFull;
    const uint32_t position = static_cast<uint32_t>(tree.words.size());
    uint32_t head_position = kNoHead;
    if (head->present) {
      // A head past kMaxWords cannot name a word; kMaxWords says so to compile_tree.
      head_position = static_cast<uint32_t>(std::min<uint64_t>(head->position, kMaxWords));
      // Rarely true, so the branch stays predictable: a word only matters here
      // when its head lies beyond itself and beyond every earlier head kept.
      if (head->position > std::max<uint64_t>(position, pending_max)) {
        pending_max = head->position;
        pending.push_back(
            PendingHead{position, head->position, line_num, pending_text.size(), line.size(),
                        static_cast<size_t>(head_column.data() - line.data()), head_column.size()});
        pending_text.append(line);
      }
    }
    // As Tree::add_word does, in its order, but through the faster padded
    // lookups. (A shared add_word taking one lookup per column measured
    // slower here.)
    const std::optional<Sym> form = pool.get_or_intern(form_lookup);
    const std::optional<Sym> lemma =
        !form || lemma_is_form ? form : pool.get_or_intern(lemma_lookup);
    const std::optional<Sym> upos =
        lemma ? short_syms.get_or_intern_padded(column(3)) : std::nullopt;
    const std::optional<Sym> xpos =
        upos ? short_syms.get_or_intern_padded(column(4)) : std::nullopt;
    const std::optional<Sym> deprel_sym =
        xpos ? short_syms.get_or_intern_padded(deprel) : std::nullopt;
    if (!deprel_sym) return LineOutcome::kPoolRefused;
    tree.words.push_back(Word{.id = word_id,
                              .token_id = *token_id,
                              .form = *form,
                              .lemma = *lemma,
                              .upos = *upos,
                              .xpos = *xpos,
                              .deprel = *deprel_sym,
                              .head = head_position,
                              .feats_begin = feats_begin,
                              .feats_end = feats_end,
                              .misc_begin = feats_end,
                              .misc_end = static_cast<uint32_t>(tree.pairs.size())});
    return LineOutcome::kAccepted;
  }

  // One comment line into `tree`: "# key = value", trimmed of Unicode white
  // space. The key "text" sets the sentence text; a line without "=" carries
  // nothing.
  std::optional<ParseError> parse_comment(std::string_view line) {
    if (const std::optional<Utf8Error> bad = check_utf8(line)) return utf8_error(*bad);
    const std::string_view rest = line.substr(1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim_unicode_whitespace(rest.substr(0, eq));
    const std::string_view value = trim_unicode_whitespace(rest.substr(eq + 1));
    if (key == "text") {
      tree.sentence_text.emplace(value);
    } else {
      tree.metadata.set(key, value);
    }
    return std::nullopt;
  }

  // The sentence is complete: the tree, or the error of its first word whose
  // HEAD names no word of it.
  Result<Tree, ParseError> finish() {
    if (tree.compile_tree().has_value()) {
      const uint64_t n = tree.words.size();
      // The first offending word is recorded: its head exceeds every earlier one.
      const PendingHead& bad = *std::find_if(pending.begin(), pending.end(),
                                             [n](const PendingHead& p) { return p.head >= n; });
      const std::string_view text(pending_text.data() + bad.line_begin, bad.line_size);
      std::string message = "Invalid HEAD: ";
      message.append(text.substr(bad.head_begin, bad.head_size));
      message += " (sentence has " + std::to_string(n) + (n == 1 ? " word)" : " words)");
      return unexpected(line_error(bad.line_num, text, std::move(message)));
    }
    return tree.take_sentence();
  }

  // The pool refused a string: it is full, or else the string is longer than
  // it takes (see ByteInterner::get_or_intern).
  ParseError pool_refusal() const {
    if (pool.size() >= pool.max_strings()) {
      return io_error(IoError::own("string pool full: more than " +
                                   std::to_string(pool.max_strings()) +
                                   " distinct strings in one input"));
    }
    return string_too_long();
  }

  // A string, or a line that might hold one, is longer than the pool takes.
  ParseError string_too_long() const {
    return io_error(IoError::own("string too long: more than " +
                                 std::to_string(pool.max_string_size()) + " bytes in one column"));
  }
};

std::string to_string(const ParseError& error) {
  switch (error.kind) {
    case Kind::LineError:
      return "Parse error at line " + std::to_string(error.line_num) + ": " + error.message +
             "\n  Line: " + error.line_content;
    case Kind::IoError:
      return "IO error: " + error.io.text();
    case Kind::Utf8Error:
      return "Invalid UTF-8 sequence: " + to_string(error.utf8);
    case Kind::MissingField:
      return "Missing field " + std::to_string(error.field_num);
    case Kind::UnsupportedExtendedDeprels:
      return "Extended deprels not yet supported";
    case Kind::TooManyFields:
      return "Expected 10 fields, found more than 10";
    case Kind::InvalidFeatsPair:
      return "Invalid FEATS pair (missing '='): " + error.pair;
    case Kind::UnsupportedToken:
      return "Empty nodes are not supported: " + error.token_id;
    case Kind::InvalidTokenId:
      return "Invalid token ID: " + error.token_id;
    case Kind::InvalidHead:
      return "Invalid HEAD: " + error.head;
    case Kind::InvalidMiscPair:
      return "Invalid MISC pair (missing '='): " + error.pair;
  }
  return {};
}

TreeIterator::TreeIterator(std::unique_ptr<State> state) : state_(std::move(state)) {}
TreeIterator::TreeIterator(TreeIterator&&) noexcept = default;
TreeIterator& TreeIterator::operator=(TreeIterator&&) noexcept = default;
TreeIterator::~TreeIterator() = default;

Result<TreeIterator, IoError> TreeIterator::from_file(std::string_view path,
                                                      const std::atomic<bool>* stop) {
  return from_file(path, stop, ByteInterner::kMaxStrings, ByteInterner::kMaxStringSize);
}

Result<TreeIterator, IoError> TreeIterator::from_file(std::string_view path,
                                                      const std::atomic<bool>* stop,
                                                      uint64_t max_strings,
                                                      uint64_t max_string_size) {
  // A line longer than any string the pool takes is refused as one: holding
  // it would cost memory without bound (a file of no line feeds at all). The
  // pool clamps its limit so, and is made only for a file that opened.
  const uint64_t longest_line = std::min(max_string_size, ByteInterner::kMaxStringSize);
  Result<LineReader, IoError> lines = LineReader::open_file(path, stop, longest_line);
  if (!lines.ok()) return unexpected(std::move(lines).error());
  return TreeIterator(
      std::make_unique<State>(std::move(*lines), BytestringPool(max_strings, max_string_size)));
}

TreeIterator TreeIterator::from_text(SharedText text, const std::atomic<bool>* stop) {
  return TreeIterator(
      std::make_unique<State>(LineReader::over_text(std::move(text), stop), BytestringPool()));
}

TreeIterator TreeIterator::from_string(std::string_view text) {
  return from_text(SharedText::copy_of(text));
}

TreeIterator TreeIterator::from_string(std::string_view text, uint64_t max_strings,
                                       uint64_t max_string_size) {
  return TreeIterator(
      std::make_unique<State>(LineReader::over_text(SharedText::copy_of(text), nullptr),
                              BytestringPool(max_strings, max_string_size)));
}

std::optional<Result<Tree, ParseError>> TreeIterator::next() {
  return read(true);
}

std::optional<Result<Tree, ParseError>> TreeIterator::next_at_hand() {
  return read(false);
}

bool TreeIterator::later() const {
  return state_->later;
}

std::optional<Result<Tree, ParseError>> TreeIterator::read(bool may_wait) {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  uint64_t word_id = 0;
  bool has_content = false;
  if (s.later) {
    s.later = false;
    word_id = s.later_word_id;
    has_content = s.later_has_content;
  } else {
    s.start_sentence();
  }
  std::string_view line;
  IoError io;
  ParseError error;
  for (;;) {
    ++s.line_num;
    const LineReader::Status status = s.lines.next_line(&line, &io, may_wait);
    if (status != LineReader::Status::kLine) {
      if (status == LineReader::Status::kLater) {
        --s.line_num;
        s.later = true;
        s.later_word_id = word_id;
        s.later_has_content = has_content;
        return std::nullopt;
      }
      s.ended = true;
      switch (status) {
        case LineReader::Status::kError:
          return unexpected(io_error(std::move(io)));
        case LineReader::Status::kTooLong:
          return unexpected(s.string_too_long());
        case LineReader::Status::kStopped:
          return std::nullopt;
        case LineReader::Status::kEnd:
        case LineReader::Status::kLine:
        case LineReader::Status::kLater:
          break;
      }
      if (!has_content || s.dropping) return std::nullopt;
      break;
    }
    if (line.empty()) {
      if (s.dropping) {
        s.dropping = false;
        s.start_sentence();
        word_id = 0;
        has_content = false;
        continue;
      }
      if (has_content) break;
      continue;
    }
    if (line[0] == '#') {
      if (std::optional<ParseError> bad = s.parse_comment(line)) {
        // Before the first token line only the comments so far are lost: the
        // sentence's words are still whole.
        s.dropping = s.dropping || has_content;
        return unexpected(line_error(s.line_num, line, to_string(*bad)));
      }
      continue;
    }
    switch (s.parse_line(line, word_id, &error)) {
      case LineOutcome::kAccepted:
        ++word_id;
        has_content = true;
        continue;
      case LineOutcome::kRejected:
        // A line of "\r" alone is the blank line of CR LF input: it ends the
        // sentence it drops.
        s.dropping = line != "\r";
        return unexpected(line_error(s.line_num, line, to_string(error)));
      case LineOutcome::kPoolRefused:
        s.ended = true;
        return unexpected(s.pool_refusal());
      case LineOutcome::kSentenceFull:
        s.ended = true;
        return unexpected(io_error(
            IoError::own("sentence too long: more than " + std::to_string(kMaxWords) + " words")));
    }
  }
  return s.finish();
}

}  // namespace conllu
}  // namespace quorindale
