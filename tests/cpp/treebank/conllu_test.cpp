#include "treebank/conllu.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "gzip_builders.hpp"
#include "temp_dir.hpp"
#include "treebank/file_source.hpp"
#include "treebank/gzip_decoder.hpp"
#include "treebank/gzip_source.hpp"
#include "treebank/inflater.hpp"

// Every heap allocation of this test binary is counted, so that a test can
// check that reading a word allocates nothing.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with new.
[[gnu::noinline]] void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace quorindale::conllu {
namespace {

using Item = Result<Tree, ParseError>;

// A token line with the given ID, FORM (also the LEMMA), HEAD and DEPREL.
std::string word(const std::string& id, const std::string& form, const std::string& head,
                 const std::string& deprel = "dep", const std::string& feats = "_",
                 const std::string& misc = "_") {
  return id + "\t" + form + "\t" + form + "\tX\t_\t" + feats + "\t" + head + "\t" + deprel +
         "\t_\t" + misc + "\n";
}

// A compact picture of one item: "tree: form^HEAD ..." (HEAD as in the file,
// 0 for none) and " | text" when the sentence has a text, or the error's
// display text.
std::string describe(const Item& item) {
  if (!item.ok()) return to_string(item.error());
  const Tree& tree = item.value();
  std::string out = "tree:";
  for (const Word& w : tree.words) {
    out += " " + std::string(tree.string_pool.resolve(w.form)) + "^" +
           std::to_string(w.has_head() ? w.head + 1 : 0);
  }
  if (tree.sentence_text) out += " | " + std::string(*tree.sentence_text);
  return out;
}

std::vector<std::string> describe_all(TreeIterator& reader) {
  std::vector<std::string> out;
  while (std::optional<Item> item = reader.next())
    out.push_back(describe(*item));
  return out;
}

std::vector<std::string> describe_all(std::string_view text) {
  TreeIterator reader = TreeIterator::from_string(text);
  return describe_all(reader);
}

// The first item of `text`, which must be an error of kind LineError.
ParseError first_error(std::string_view text) {
  TreeIterator reader = TreeIterator::from_string(text);
  std::optional<Item> item = reader.next();
  if (!item.has_value()) {
    ADD_FAILURE() << "no item";
    return {};
  }
  if (item->ok()) {
    ADD_FAILURE() << "a tree: " << describe(*item);
    return {};
  }
  return std::move(*item).error();
}

Tree first_tree(std::string_view text) {
  TreeIterator reader = TreeIterator::from_string(text);
  std::optional<Item> item = reader.next();
  EXPECT_TRUE(item.has_value() && item->ok()) << (item ? describe(*item) : "end of input");
  return std::move(*item).value();
}

std::string str(const Tree& tree, Sym sym) {
  return std::string(tree.string_pool.resolve(sym));
}

std::string pairs_of(const Tree& tree, std::span<const SymPair> pairs) {
  std::string out;
  for (const SymPair& p : pairs)
    out += "[" + str(tree, p.key) + "|" + str(tree, p.value) + "]";
  return out;
}

const char* engine_name(InflateEngine engine) {
  return engine == InflateEngine::kIsal ? "ISA-L" : "zlib";
}

// What a GzipDecoder or a GzipSource decodes from the file, read `read_size`
// bytes at a time, and the text of the error that ended it ("" at a clean
// end). The count of bytes decoded so far goes to `progress`, when given,
// after each read.
struct Decoded {
  std::string text;
  std::string error;
};

template <class Source>
Decoded decode_file(const std::string& path, InflateEngine engine, size_t read_size,
                    std::atomic<size_t>* progress = nullptr) {
  Result<FileSource, IoError> file = FileSource::open(path);
  if (!file.ok()) return {"", "open failed: " + file.error().text()};
  char magic[2];
  const Result<size_t, IoError> start = file->read(magic, 2);
  if (!start.ok() || *start != 2) return {"", "no magic"};
  Source source = Source::open(std::move(*file), std::string_view(magic, 2), engine);
  Decoded decoded;
  std::string piece(read_size, '\0');
  Result<size_t, IoError> n = source.read(piece.data(), read_size);
  for (; n.ok() && *n > 0; n = source.read(piece.data(), read_size)) {
    decoded.text.append(piece, 0, *n);
    if (progress != nullptr) progress->store(decoded.text.size());
  }
  if (!n.ok()) decoded.error = n.error().text();
  return decoded;
}

// The decoder alone, as a source runs it when it can start no thread, and the
// source that runs it ahead.
struct Decoder {
  const char* name;
  Decoded (*decode_with_progress)(const std::string& path, InflateEngine engine, size_t read_size,
                                  std::atomic<size_t>* progress);
  Decoded decode(const std::string& path, InflateEngine engine, size_t read_size) const {
    return decode_with_progress(path, engine, read_size, nullptr);
  }
};
const Decoder kDecoders[] = {{"decoder", decode_file<GzipDecoder>},
                             {"read ahead", decode_file<GzipSource>}};

std::vector<std::string> describe_file(const std::string& path) {
  Result<TreeIterator, IoError> reader = TreeIterator::from_file(path);
  if (!reader.ok()) return {"open failed: " + reader.error().text()};
  return describe_all(*reader);
}

const std::string kTwoSentences =
    word("1", "a", "0") + word("2", "b", "1") + "\n" + word("1", "c", "0") + "\n";

// --- display texts ----------------------------------------------------------

TEST(ParseErrorText, EveryKindHasItsExactText) {
  using Kind = ParseError::Kind;
  const auto make = [](Kind kind) {
    ParseError e;
    e.kind = kind;
    return e;
  };
  ParseError line = make(Kind::LineError);
  line.line_num = 12;
  line.line_content = "1\tx";
  line.message = "Missing field 2";
  ParseError io_os = make(Kind::IoError);
  io_os.io = IoError::from_os(21);
  ParseError io_own = make(Kind::IoError);
  io_own.io = IoError::own("invalid gzip header");
  ParseError utf8_bad = make(Kind::Utf8Error);
  utf8_bad.utf8 = Utf8Error{4, 2};
  ParseError utf8_cut = make(Kind::Utf8Error);
  utf8_cut.utf8 = Utf8Error{7, 0};
  ParseError missing = make(Kind::MissingField);
  missing.field_num = 9;
  ParseError feats = make(Kind::InvalidFeatsPair);
  feats.pair = "Case";
  ParseError empty_node = make(Kind::UnsupportedToken);
  empty_node.token_id = "3.1";
  ParseError token = make(Kind::InvalidTokenId);
  token.token_id = "a1";
  ParseError head = make(Kind::InvalidHead);
  head.head = "-1";
  ParseError misc = make(Kind::InvalidMiscPair);
  misc.pair = "";

  const std::vector<std::pair<ParseError, std::string>> cases = {
      {line, "Parse error at line 12: Missing field 2\n  Line: 1\tx"},
      {io_os, "IO error: Is a directory (os error 21)"},
      {io_own, "IO error: invalid gzip header"},
      {utf8_bad, "Invalid UTF-8 sequence: invalid utf-8 sequence of 2 bytes from index 4"},
      {utf8_cut, "Invalid UTF-8 sequence: incomplete utf-8 byte sequence from index 7"},
      {missing, "Missing field 9"},
      {make(Kind::UnsupportedExtendedDeprels), "Extended deprels not yet supported"},
      {make(Kind::TooManyFields), "Expected 10 fields, found more than 10"},
      {feats, "Invalid FEATS pair (missing '='): Case"},
      {empty_node, "Empty nodes are not supported: 3.1"},
      {token, "Invalid token ID: a1"},
      {head, "Invalid HEAD: -1"},
      {misc, "Invalid MISC pair (missing '='): "},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(to_string(error), text);
}

TEST(IoErrorText, OsErrorsCarryTheirCodeOwnErrorsDoNot) {
  EXPECT_EQ(IoError::from_os(2).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_os(2).message, "No such file or directory");
  EXPECT_EQ(IoError::own("unexpected end of file").text(), "unexpected end of file");
  EXPECT_EQ(IoError::own("unexpected end of file").code, 0);
}

// --- rejected lines -----------------------------------------------------------

// Each line alone: the message of its LineError.
TEST(TreeIterator, RejectedTokenLinesGiveTheirExactMessages) {
  const std::string good_feats = "1\tf\tl\tU\tX\t_\t0\troot\t_";  // ends before MISC
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Columns are checked left to right; the first missing one is named.
      {"1", "Missing field 1"},
      {"1\tf", "Missing field 2"},
      {"1\tf\tl", "Missing field 3"},
      {"1\tf\tl\tU", "Missing field 4"},
      {"1\tf\tl\tU\tX", "Missing field 5"},
      {"1\tf\tl\tU\tX\t_", "Missing field 6"},
      {"1\tf\tl\tU\tX\t_\t0", "Missing field 7"},
      {"1\tf\tl\tU\tX\t_\t0\troot", "Missing field 8"},
      {good_feats, "Missing field 9"},
      {good_feats + "\t_\t", "Expected 10 fields, found more than 10"},
      {good_feats + "\t_\t\t\t", "Expected 10 fields, found more than 10"},
      // FEATS is parsed before HEAD is looked at; DEPS before MISC.
      {"1\tf\tl\tU\tX\tCase", "Invalid FEATS pair (missing '='): Case"},
      {"1\tf\tl\tU\tX\t_\tx\troot\t2:nsubj\tBad", "Invalid HEAD: x"},
      {"1\tf\tl\tU\tX\t_\t0\troot\t2:nsubj\tBad", "Extended deprels not yet supported"},
      {"1\tf\tl\tU\tX\t_\t0\troot\t\t_", "Extended deprels not yet supported"},
      {"1\tf\tl\tU\tX\t_\t0\troot\t_\tBad\t", "Invalid MISC pair (missing '='): Bad"},
      // Pieces without "=".
      {"1\tf\tl\tU\tX\t\t0\troot\t_\t_", "Invalid FEATS pair (missing '='): "},
      {"1\tf\tl\tU\tX\tA=1||B=2\t0\troot\t_\t_", "Invalid FEATS pair (missing '='): "},
      {"1\tf\tl\tU\tX\t|A=1\t0\troot\t_\t_", "Invalid FEATS pair (missing '='): "},
      {"1\tf\tl\tU\tX\tA=1|\t0\troot\t_\t_", "Invalid FEATS pair (missing '='): "},
      {"1\tf\tl\tU\tX\tA=1|B|C=3\t0\troot\t_\t_", "Invalid FEATS pair (missing '='): B"},
      {good_feats + "\tA=1|__", "Invalid MISC pair (missing '='): __"},
      {good_feats + "\t_\r", "Invalid MISC pair (missing '='): _\r"},
      // IDs.
      {"3.1\tf\tl\tU\tX\t_\t0\troot\t_\t_", "Empty nodes are not supported: 3.1"},
      {".", "Empty nodes are not supported: ."},
      {"a1\tf\tl\tU\tX\t_\t0\troot\t_\t_", "Invalid token ID: a1"},
      {"+1\tf", "Invalid token ID: +1"},
      {"18446744073709551616\tf", "Invalid token ID: 18446744073709551616"},
      {"\r", "Invalid token ID: \r"},
      {std::string("\0", 1), std::string("Invalid token ID: \0", 19)},
      {" # text = x", "Invalid token ID:  # text = x"},
      // HEADs.
      {"1\tf\tl\tU\tX\t_\t\troot\t_\t_", "Invalid HEAD: "},
      {"1\tf\tl\tU\tX\t_\t00\troot\t_\t_", "Invalid HEAD: 00"},
      {"1\tf\tl\tU\tX\t_\t-1\troot\t_\t_", "Invalid HEAD: -1"},
      {"1\tf\tl\tU\tX\t_\t 1\troot\t_\t_", "Invalid HEAD:  1"},
      {"1\tf\tl\tU\tX\t_\t18446744073709551616\troot\t_\t_", "Invalid HEAD: 18446744073709551616"},
      // Quoted bytes that are not UTF-8 give a UTF-8 error for them.
      {"\xff\tf", "Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 0"},
      {"1\tf\tl\tU\tX\tA=1|\xe2\x82\t0",
       "Invalid UTF-8 sequence: incomplete utf-8 byte sequence "
       "from index 0"},
      {"1\tf\tl\tU\tX\t_\t1\xc3\troot\t_\t_",
       "Invalid UTF-8 sequence: incomplete utf-8 byte sequence from index 1"},
      // Comments: the whole line is decoded; indexes count from its "#".
      {"# text = caf\xc3", "Invalid UTF-8 sequence: incomplete utf-8 byte sequence from index 12"},
      {"#\xe0\x80\x80", "Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 1"},
      {"#a\xf0\x90\x80x", "Invalid UTF-8 sequence: invalid utf-8 sequence of 3 bytes from index 2"},
      {"#\xed\xa0\x80", "Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 1"},
      {"#\xc0\xaf", "Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 1"},
      {"#\xf4\x90\x80\x80",
       "Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 1"},
      {"# no = \xe4\xb8", "Invalid UTF-8 sequence: incomplete utf-8 byte sequence from index 7"},
  };
  for (const auto& [line, message] : cases) {
    TreeIterator reader = TreeIterator::from_string(line + "\n");
    std::optional<Item> item = reader.next();
    ASSERT_TRUE(item.has_value()) << line;
    ASSERT_FALSE(item->ok()) << line;
    const ParseError& e = item->error();
    EXPECT_EQ(e.kind, ParseError::Kind::LineError) << line;
    EXPECT_EQ(e.message, message) << line;
    EXPECT_EQ(e.line_num, 1u) << line;
    EXPECT_FALSE(reader.next().has_value()) << line;
  }
}

TEST(TreeIterator, LineContentReplacesInvalidUtf8) {
  const ParseError e = first_error("x\xff\xe2\x82y\xe2\x82\n");
  EXPECT_EQ(e.line_content, "x\xef\xbf\xbd\xef\xbf\xbdy\xef\xbf\xbd");
  EXPECT_EQ(e.message, "Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(to_string(e),
            "Parse error at line 1: Invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes "
            "from index 1\n  Line: x\xef\xbf\xbd\xef\xbf\xbdy\xef\xbf\xbd");
}

// An independent, byte-by-byte reading of the UTF-8 rules, to hold the fast
// paths of check_utf8 against.
std::optional<Utf8Error> reference_check(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    size_t more;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      low = c == 0xE0 ? 0xA0 : 0x80;
      high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      low = c == 0xF0 ? 0x90 : 0x80;
      high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return Utf8Error{i, 1};
    }
    for (size_t k = 1; k <= more; ++k) {
      if (i + k == s.size()) return Utf8Error{i, 0};
      const unsigned char d = s[i + k];
      if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF)) {
        return Utf8Error{i, static_cast<uint8_t>(k)};
      }
    }
    i += more + 1;
  }
  return std::nullopt;
}

TEST(Utf8, CheckAgreesWithAByteByByteReading) {
  // Pieces that make valid text, every kind of damage, and long ASCII runs.
  const std::string pieces[] = {"a",
                                "abcdefghijklmnopqrstu",
                                " ",
                                "\xc3\xa9",
                                "\xe0\xa4\x95",
                                "\xe2\x82\xac",
                                "\xed\x9f\xbf",
                                "\xf0\x9f\x98\x80",
                                "\xf4\x8f\xbf\xbf",
                                "\x80",
                                "\xc0\xaf",
                                "\xe0\x80",
                                "\xed\xa0\x80",
                                "\xf4\x90",
                                "\xf5",
                                "\xe2\x82",
                                "\xf0\x9f\x98",
                                "\xff"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < count; ++i)
      text += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
    const std::optional<Utf8Error> expected = reference_check(text);
    ASSERT_EQ(check_utf8(text), expected) << testing::PrintToString(text);
    const std::string lossy = decode_utf8_lossy(text);
    ASSERT_FALSE(check_utf8(lossy).has_value()) << testing::PrintToString(text);
    if (!expected) {
      ASSERT_EQ(lossy, text);
    }
  }
}

TEST(Utf8, DecodeAtGivesTheCharacterAndSteps) {
  // The least and greatest character of every sequence length.
  struct Case {
    std::string sequence;
    char32_t expected;
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), 0},
      {"\x7f", 0x7F},
      {"\xc2\x80", 0x80},
      {"\xdf\xbf", 0x7FF},
      {"\xe0\xa0\x80", 0x800},
      {"\xef\xbf\xbf", 0xFFFF},
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  for (const Case& c : cases) {
    const std::string text = "x" + c.sequence + "\xc3\xa9";
    size_t pos = 1;
    EXPECT_EQ(decode_at(text, &pos), c.expected) << testing::PrintToString(c.sequence);
    EXPECT_EQ(pos, 1 + c.sequence.size()) << testing::PrintToString(c.sequence);
    EXPECT_EQ(decode_at(text, &pos), U'\u00e9') << testing::PrintToString(c.sequence);
    EXPECT_EQ(pos, text.size()) << testing::PrintToString(c.sequence);
  }
}

// --- accepted lines -----------------------------------------------------------

TEST(TreeIterator, ReadsEveryColumnAsWritten) {
  const Tree tree = first_tree(
      "1\tThe\tthe\tDET\tDT\tDefinite=Def|PronType=Art\t2\tdet\t_\t_\n"
      "2\tcat\tcat\tNOUN\t_\tNumber=Sing\t0\troot\t_\tSpaceAfter=No|Gloss=a=b\n");
  ASSERT_EQ(tree.words.size(), 2u);
  const Word& the = tree.words[0];
  EXPECT_EQ(the.id, 0u);
  EXPECT_EQ(the.token_id, 1u);
  EXPECT_EQ(str(tree, the.form), "The");
  EXPECT_EQ(str(tree, the.lemma), "the");
  EXPECT_EQ(str(tree, the.upos), "DET");
  EXPECT_EQ(str(tree, the.xpos), "DT");
  EXPECT_EQ(str(tree, the.deprel), "det");
  EXPECT_EQ(the.head, 1u);
  EXPECT_EQ(pairs_of(tree, the.feats(tree)), "[Definite|Def][PronType|Art]");
  EXPECT_EQ(pairs_of(tree, the.misc(tree)), "");
  const Word& cat = tree.words[1];
  EXPECT_EQ(str(tree, cat.xpos), "_");
  EXPECT_FALSE(cat.has_head());
  EXPECT_EQ(pairs_of(tree, cat.misc(tree)), "[SpaceAfter|No][Gloss|a=b]");
  EXPECT_EQ(tree.root_id, 1u);
  const auto kids = cat.children_ids(tree);
  EXPECT_EQ(std::vector<uint32_t>(kids.begin(), kids.end()), std::vector<uint32_t>{0});
}

TEST(TreeIterator, FeatureColumnsKeepOrderDuplicatesAndEmptyParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_", ""},      {"A=1|A=2", "[A|1][A|2]"}, {"A=b=c", "[A|b=c]"}, {"A=", "[A|]"},
      {"=v", "[|v]"}, {"B=2|A=1", "[B|2][A|1]"}, {"=", "[|]"},
  };
  for (const auto& [column, expected] : cases) {
    // The same column twice: the second time it may come from a cache.
    const std::string text =
        word("1", "a", "0", "root", column, column) + word("2", "b", "1", "dep", column, column);
    const Tree tree = first_tree(text);
    for (const Word& w : tree.words) {
      EXPECT_EQ(pairs_of(tree, w.feats(tree)), expected) << column;
      EXPECT_EQ(pairs_of(tree, w.misc(tree)), expected) << column;
    }
  }
}

TEST(TreeIterator, HeadAndIdColumns) {
  const Tree tree = first_tree(word("1", "a", "_") + word("", "b", "01") + word("007", "c", "0") +
                               word("4", "d", "4"));
  ASSERT_EQ(tree.words.size(), 4u);
  EXPECT_FALSE(tree.words[0].has_head());
  EXPECT_EQ(tree.words[1].head, 0u);
  EXPECT_EQ(tree.words[1].token_id, 0u);
  EXPECT_EQ(tree.words[2].token_id, 7u);
  EXPECT_FALSE(tree.words[2].has_head());
  // Its own head: a word may list itself among its children.
  EXPECT_EQ(tree.words[3].head, 3u);
  EXPECT_TRUE(tree.check_rel(3, 3));
  // Several words without a head: the root is the last of them.
  EXPECT_EQ(tree.root_id, 2u);
}

TEST(TreeIterator, RangeLinesAreSkippedButCounted) {
  const Tree tree = first_tree(word("1", "a", "0") + "2-3\tab\t_\t_\t_\t_\t_\t_\t_\t_\n" +
                               word("2", "b", "1") + word("3", "c", "1") +
                               // Any ID with "-" is a range line, whatever follows.
                               "-\n" + "4-x\tnot even ten columns\n" + word("4", "d", "1"));
  ASSERT_EQ(tree.words.size(), 4u);
  const std::vector<uint64_t> ids = {tree.words[0].id, tree.words[1].id, tree.words[2].id,
                                     tree.words[3].id};
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 2, 3, 6}));
  EXPECT_EQ(tree.words[3].token_id, 4u);
}

TEST(TreeIterator, ColumnsAreBytesEmptyOrNot) {
  const std::string form("a\0b", 3);
  const Tree tree = first_tree("1\t" + form + "\t\t\xff\t\r\t_\t0\t\t_\tK=\xfe\n");
  const Word& w = tree.words[0];
  EXPECT_EQ(str(tree, w.form), form);
  EXPECT_EQ(str(tree, w.lemma), "");
  EXPECT_EQ(str(tree, w.upos), "\xff");
  EXPECT_EQ(str(tree, w.xpos), "\r");
  EXPECT_EQ(str(tree, w.deprel), "");
  EXPECT_EQ(pairs_of(tree, w.misc(tree)), "[K|\xfe]");
}

// Every column of many random, well-formed words comes back as written, and
// equal strings share one Sym. There are far more distinct short strings and
// FEATS columns than the reader's caches hold, so entries get replaced, and
// columns too long for the caches are mixed in.
TEST(TreeIterator, RandomWordsComeBackAsWritten) {
  std::mt19937 rng(99);
  const auto random_text = [&](size_t max_size) {
    static const std::string alphabet = "abcXYZ019_=:-.\xc3\xa9 ";
    std::string out;
    const size_t size = std::uniform_int_distribution<size_t>(0, max_size)(rng);
    for (size_t i = 0; i < size; ++i)
      out += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return out;
  };
  const auto random_pairs = [&](size_t max_pairs, size_t max_size) {
    std::vector<std::pair<std::string, std::string>> pairs(
        std::uniform_int_distribution<size_t>(1, max_pairs)(rng));
    for (auto& [key, value] : pairs) {
      key = random_text(max_size);
      std::erase(key, '=');
      value = random_text(max_size);
    }
    return pairs;
  };
  const auto column_of = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs)
      out += (out.empty() ? "" : "|") + key + "=" + value;
    return out;
  };
  const auto expected_pairs = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs)
      out += "[" + key + "|" + value + "]";
    return out;
  };

  struct Expected {
    std::vector<std::string> columns;  // FORM LEMMA UPOS XPOS DEPREL
    std::string feats;
    std::string misc;
  };
  std::vector<std::vector<std::pair<std::string, std::string>>> feats_pool;
  for (int i = 0; i < 6000; ++i)
    feats_pool.push_back(random_pairs(i % 10 == 0 ? 30 : 4, i % 7 == 0 ? 40 : 6));
  std::string text;
  std::vector<Expected> expected;
  for (int sentence = 0; sentence < 3000; ++sentence) {
    const int words = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int w = 1; w <= words; ++w) {
      Expected e;
      for (int c = 0; c < 5; ++c)
        e.columns.push_back(random_text(c < 2 ? 24 : 9));
      if (w % 3 == 0) e.columns[1] = e.columns[0];
      const auto& feats = feats_pool[std::uniform_int_distribution<size_t>(0, 5999)(rng)];
      const auto misc = random_pairs(3, 12);
      e.feats = expected_pairs(feats);
      e.misc = expected_pairs(misc);
      text += std::to_string(w) + "\t" + e.columns[0] + "\t" + e.columns[1] + "\t" + e.columns[2] +
              "\t" + e.columns[3] + "\t" + column_of(feats) + "\t0\t" + e.columns[4] + "\t_\t" +
              column_of(misc) + "\n";
      expected.push_back(std::move(e));
    }
    text += "\n";
  }
  TreeIterator reader = TreeIterator::from_string(text);
  size_t next = 0;
  while (std::optional<Item> item = reader.next()) {
    ASSERT_TRUE(item->ok()) << to_string(item->error());
    const Tree& tree = item->value();
    for (const Word& w : tree.words) {
      ASSERT_LT(next, expected.size());
      const Expected& e = expected[next++];
      const Sym syms[] = {w.form, w.lemma, w.upos, w.xpos, w.deprel};
      for (int c = 0; c < 5; ++c) {
        ASSERT_EQ(str(tree, syms[c]), e.columns[c]) << "word " << next << " column " << c;
        // One Sym per distinct string.
        ASSERT_EQ(tree.string_pool.find(e.columns[c]), syms[c]) << "word " << next;
      }
      ASSERT_EQ(pairs_of(tree, w.feats(tree)), e.feats) << "word " << next;
      ASSERT_EQ(pairs_of(tree, w.misc(tree)), e.misc) << "word " << next;
    }
  }
  EXPECT_EQ(next, expected.size());
}

// Syms are issued in first-seen order: FEATS pairs, MISC pairs, then FORM,
// LEMMA, UPOS, XPOS, DEPREL. A line rejected after its FEATS keeps their Syms.
TEST(TreeIterator, InternsInColumnOrderAndKeepsStringsOfRejectedLines) {
  TreeIterator reader = TreeIterator::from_string(
      "1\tf\tl\tU\tX\tK1=V1\tbad\troot\t_\t_\n\n"
      "1\tf\tl\tU\tX\tK=V|K1=V1\t0\troot\t_\tM=N\n");
  std::optional<Item> rejected = reader.next();
  ASSERT_TRUE(rejected && !rejected->ok());
  EXPECT_EQ(rejected->error().message, "Invalid HEAD: bad");
  std::optional<Item> item = reader.next();
  ASSERT_TRUE(item && item->ok());
  const Tree& tree = item->value();
  const Word& w = tree.words[0];
  const auto ids = [&](std::span<const SymPair> pairs) {
    std::vector<uint32_t> out;
    for (const SymPair& p : pairs) {
      out.push_back(p.key.id);
      out.push_back(p.value.id);
    }
    return out;
  };
  EXPECT_EQ(ids(w.feats(tree)), (std::vector<uint32_t>{3, 4, 1, 2}));
  EXPECT_EQ(ids(w.misc(tree)), (std::vector<uint32_t>{5, 6}));
  const std::vector<uint32_t> columns = {w.form.id, w.lemma.id, w.upos.id, w.xpos.id, w.deprel.id};
  EXPECT_EQ(columns, (std::vector<uint32_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(tree.string_pool.size(), 11u);
}

// --- sentences and sequencing ------------------------------------------------

TEST(TreeIterator, SplitsSentencesAndResumesAfterRejectedLines) {
  const std::string bad = "1\tf\tl\tU\tX\t_\t0\troot\t_\n";  // nine columns
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"blank lines only", "\n\n\n\n", {}},
      {"comments only", "# a = b\n# text = t\n\n# c = d\n", {}},
      {"two sentences", kTwoSentences, {"tree: a^0 b^1", "tree: c^0"}},
      {"no final blank line", word("1", "a", "0"), {"tree: a^0"}},
      {"no final line feed", "1\ta\ta\tX\t_\t_\t0\tdep\t_\t_", {"tree: a^0"}},
      {"many blank lines between",
       "\n\n" + word("1", "a", "0") + "\n\n\n\n" + word("1", "b", "0") + "\n\n",
       {"tree: a^0", "tree: b^0"}},
      {"only range lines",
       "1-2\tab\t_\t_\t_\t_\t_\t_\t_\t_\n\n" + word("1", "c", "0"),
       {"tree:", "tree: c^0"}},
      {"two rejected lines in a row",
       bad + bad + "\n" + word("1", "a", "0"),
       {"Parse error at line 1: Missing field 9\n  Line: " + bad.substr(0, bad.size() - 1),
        "Parse error at line 2: Missing field 9\n  Line: " + bad.substr(0, bad.size() - 1),
        "tree: a^0"}},
      {"line numbers count comments and blank lines",
       "# c\n\n" + word("1", "a", "0") + "\n# d\n\n\nx\n",
       {"tree: a^0", "Parse error at line 8: Invalid token ID: x\n  Line: x"}},
      {"carriage return line ends",
       "1\ta\ta\tX\t_\t_\t0\tdep\t_\tA=b\r\n\r\n" + word("1", "b", "0"),
       {"Parse error at line 2: Invalid token ID: \r\n  Line: \r", "tree: b^0"}},
      {"carriage return before MISC _",
       "1\ta\ta\tX\t_\t_\t0\tdep\t_\t_\r\n",
       {"Parse error at line 1: Invalid MISC pair (missing '='): _\r\n  Line: "
        "1\ta\ta\tX\t_\t_\t0\tdep\t_\t_\r"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe_all(c.text), c.items) << c.name;
}

// A rejected token line, or a rejected comment after a token line, drops its
// whole sentence: the lines up to the blank line are still read, and each
// rejected one reported, but no tree comes of them, nor any error about the
// sentence as a whole (such as a HEAD naming no word of it).
TEST(TreeIterator, BrokenSentenceNeverBecomesATree) {
  const std::string empty_node = "1.1\tx\tx\tX\t_\t_\t_\tdep\t_\t_\n";
  const std::string bad_comment = "# text = caf\xc3\n";
  const std::string next = "# text = next\n" + word("1", "n", "0") + word("2", "m", "1") + "\n";
  const std::string next_tree = "tree: n^0 m^1 | next";
  const auto error_at = [](int line_num, const std::string& line, const std::string& message) {
    return "Parse error at line " + std::to_string(line_num) + ": " + message +
           "\n  Line: " + line.substr(0, line.size() - 1);
  };
  const std::string empty_node_error =
      error_at(2, empty_node, "Empty nodes are not supported: 1.1");
  const std::string bad_comment_error =
      "Parse error at line 2: Invalid UTF-8 sequence: incomplete utf-8 byte sequence from index "
      "12\n  Line: # text = caf\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"bad first line",
       "x\n" + word("2", "b", "0") + word("3", "c", "2") + "\n" + next,
       {"Parse error at line 1: Invalid token ID: x\n  Line: x", next_tree}},
      {"bad middle line, whose tail would point its heads at the wrong words",
       word("1", "a", "0") + empty_node + word("2", "b", "1") + word("3", "c", "2") + "\n" + next,
       {empty_node_error, next_tree}},
      {"bad last line",
       word("1", "a", "0") + empty_node + "\n" + next,
       {empty_node_error, next_tree}},
      {"every rejected line of the dropped sentence is reported, nothing else",
       word("1", "a", "0") + empty_node + word("2", "b", "9") + "x\n" + word("4", "d", "1") + "\n" +
           next,
       {empty_node_error, "Parse error at line 4: Invalid token ID: x\n  Line: x", next_tree}},
      {"comments of the dropped sentence do not reach the next one",
       word("1", "a", "0") + empty_node + "# text = lost\n\n" + word("1", "n", "0"),
       {empty_node_error, "tree: n^0"}},
      {"rejected comment after the first token line",
       word("1", "a", "0") + bad_comment + word("2", "b", "1") + "\n" + next,
       {bad_comment_error, next_tree}},
      {"rejected comment after a range line",
       "1-2\tab\t_\t_\t_\t_\t_\t_\t_\t_\n" + bad_comment + word("1", "a", "0") + "\n" + next,
       {bad_comment_error, next_tree}},
      {"rejected comment before the first token line drops only the comments",
       "# text = lost\n" + bad_comment + "# sent_id = 2\n" + word("1", "a", "0") +
           word("2", "b", "1") + "\n" + next,
       {bad_comment_error, "tree: a^0 b^1", next_tree}},
      {"a line of \\r alone ends the sentence it drops",
       word("1", "a", "0") + "\r\n" + word("1", "b", "0") + "\n" + next,
       {"Parse error at line 2: Invalid token ID: \r\n  Line: \r", "tree: b^0", next_tree}},
      {"a line of \\r alone ends a sentence already dropped",
       "x\n\r\n" + word("1", "b", "0") + "\n" + next,
       {"Parse error at line 1: Invalid token ID: x\n  Line: x",
        "Parse error at line 2: Invalid token ID: \r\n  Line: \r", "tree: b^0", next_tree}},
      {"end of input inside a dropped sentence",
       word("1", "a", "0") + empty_node + word("2", "b", "1"),
       {empty_node_error}},
      {"blank lines after a dropped sentence",
       word("1", "a", "0") + empty_node + "\n\n\n" + next,
       {empty_node_error, next_tree}},
  };
  for (const Case& c : cases) {
    TreeIterator reader = TreeIterator::from_string(c.text);
    EXPECT_EQ(describe_all(reader), c.items) << c.name;
    EXPECT_FALSE(reader.next().has_value()) << c.name;
  }
}

TEST(TreeIterator, EndOfInputIsReportedAgainWithoutReading) {
  TreeIterator reader = TreeIterator::from_string(word("1", "a", "0"));
  ASSERT_TRUE(reader.next().has_value());
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(reader.next().has_value());
}

TEST(TreeIterator, CommentsSetTextAndMetadata) {
  const Tree tree = first_tree(
      "# sent_id = s1\n"
      "#text=first\n"
      "# text = a = b \n"
      "## key = hash\n"
      "# = empty key\n"
      "# no equals sign\n"
      "# Text = case matters\n"
      "# crlf = value\r\n"
      "#\xe3\x80\x80spaced\xc2\xa0=\xe2\x80\x83value\xc2\x85\n"
      "\n" +
      word("1", "a", "0") +
      "# sent_id = s1 again\n"
      "# late = comments belong to the sentence too\n" +
      word("2", "b", "1") + "\n# after = the last sentence\n");
  EXPECT_EQ(tree.sentence_text, "a = b");
  const std::vector<Metadata::Entry> expected = {
      {"sent_id", "s1 again"},
      {"# key", "hash"},
      {"", "empty key"},
      {"Text", "case matters"},
      {"crlf", "value"},
      {"spaced", "value"},
      {"late", "comments belong to the sentence too"},
  };
  EXPECT_EQ(std::vector<Metadata::Entry>(tree.metadata.begin(), tree.metadata.end()), expected);
  EXPECT_EQ(tree.words.size(), 2u);
}

TEST(TreeIterator, CommentsOfARejectedSentenceAreDropped) {
  TreeIterator reader = TreeIterator::from_string("# text = lost\n" + word("1", "a", "0") +
                                                  "x\n\n# text = kept\n" + word("1", "b", "0"));
  ASSERT_FALSE(reader.next()->ok());
  std::optional<Item> item = reader.next();
  ASSERT_TRUE(item && item->ok());
  EXPECT_EQ(item->value().sentence_text, "kept");
  EXPECT_EQ(describe(*item), "tree: b^0 | kept");
}

// --- heads that name no word --------------------------------------------------

TEST(TreeIterator, HeadBeyondTheSentenceGivesOneErrorAtItsFirstWord) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> items;
  };
  const std::string w1 = word("1", "a", "3");
  const std::vector<Case> cases = {
      {"head past the end",
       w1 + word("2", "b", "0") + "\n" + word("1", "c", "0"),
       {"Parse error at line 1: Invalid HEAD: 3 (sentence has 2 words)\n  Line: " +
            w1.substr(0, w1.size() - 1),
        "tree: c^0"}},
      {"one word",
       word("1", "a", "2"),
       {"Parse error at line 1: Invalid HEAD: 2 (sentence has 1 word)\n  Line: " +
        word("1", "a", "2").substr(0, word("1", "a", "2").size() - 1)}},
      {"first offender in line order, not the highest head",
       "# c\n" + word("1", "a", "2") + word("2", "b", "9") + word("3", "c", "5") +
           word("4", "d", "12") + "\n",
       {"Parse error at line 3: Invalid HEAD: 9 (sentence has 4 words)\n  Line: " +
        word("2", "b", "9").substr(0, word("2", "b", "9").size() - 1)}},
      {"a lower head after a higher one offends first when it comes first",
       word("1", "a", "6") + word("2", "b", "7") + word("3", "c", "0") + "\n",
       {"Parse error at line 1: Invalid HEAD: 6 (sentence has 3 words)\n  Line: " +
        word("1", "a", "6").substr(0, word("1", "a", "6").size() - 1)}},
      {"the HEAD text as written",
       word("1", "a", "0") + word("2", "b", "0005"),
       {"Parse error at line 2: Invalid HEAD: 0005 (sentence has 2 words)\n  Line: " +
        word("2", "b", "0005").substr(0, word("2", "b", "0005").size() - 1)}},
      {"a head no sentence can reach",
       word("1", "a", "99999999999"),
       {"Parse error at line 1: Invalid HEAD: 99999999999 (sentence has 1 word)\n  Line: " +
        word("1", "a", "99999999999").substr(0, word("1", "a", "99999999999").size() - 1)}},
      {"heads within the sentence are fine",
       word("1", "a", "3") + word("2", "b", "3") + word("3", "c", "0"),
       {"tree: a^3 b^3 c^0"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe_all(c.text), c.items) << c.name;
}

// --- a full pool ---------------------------------------------------------------

TEST(TreeIterator, FullPoolEndsTheInputWithOneIoError) {
  // Each word below brings strings of its own: FEATS pair, then the five columns.
  const std::string text = word("1", "a", "0", "root") + "\n" + word("1", "b", "0", "root") + "\n" +
                           word("1", "c", "0", "root", "K=V") + "\n";
  struct Case {
    uint64_t max_strings;
    std::vector<std::string> items;
  };
  const std::string full = "IO error: string pool full: more than ";
  const std::vector<Case> cases = {
      {2, {full + "2 distinct strings in one input"}},
      {4, {"tree: a^0", full + "4 distinct strings in one input"}},
      {5, {"tree: a^0", "tree: b^0", full + "5 distinct strings in one input"}},
      {6, {"tree: a^0", "tree: b^0", full + "6 distinct strings in one input"}},
      {8, {"tree: a^0", "tree: b^0", "tree: c^0"}},
  };
  for (const Case& c : cases) {
    TreeIterator reader = TreeIterator::from_string(text, c.max_strings);
    EXPECT_EQ(describe_all(reader), c.items) << c.max_strings;
    EXPECT_FALSE(reader.next().has_value());
  }
}

TEST(TreeIterator, FullPoolIsAnIoErrorWithoutCode) {
  TreeIterator reader = TreeIterator::from_string(word("1", "a", "0"), 1);
  std::optional<Item> item = reader.next();
  ASSERT_TRUE(item && !item->ok());
  EXPECT_EQ(item->error().kind, ParseError::Kind::IoError);
  EXPECT_EQ(item->error().io.code, 0);
  EXPECT_EQ(item->error().io.message,
            "string pool full: more than 1 distinct strings in one input");
}

TEST(TreeIterator, StringLongerThanThePoolTakesEndsTheInputWithOneIoError) {
  // The pool takes strings of at most 4 bytes; each column that is interned
  // may carry the long one.
  const std::string before = word("1", "a", "0") + "\n";
  const std::string after = "\n" + word("1", "b", "0");
  const std::string too_long = "IO error: string too long: more than 4 bytes in one column";
  struct Case {
    std::string line;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {word("1", "abcd", "0"), {"tree: a^0", "tree: abcd^0", "tree: b^0"}},
      {word("1", "abcde", "0"), {"tree: a^0", too_long}},
      {"1\ta\tlemma\tX\t_\t_\t0\tdep\t_\t_\n", {"tree: a^0", too_long}},
      {"1\ta\ta\tPROPN\t_\t_\t0\tdep\t_\t_\n", {"tree: a^0", too_long}},
      {"1\ta\ta\tX\tNNP.x\t_\t0\tdep\t_\t_\n", {"tree: a^0", too_long}},
      {word("1", "a", "0", "nsubj"), {"tree: a^0", too_long}},
      {word("1", "a", "0", "dep", "Gender=M"), {"tree: a^0", too_long}},
      {word("1", "a", "0", "dep", "G=Neuter"), {"tree: a^0", too_long}},
      {word("1", "a", "0", "dep", "_", "SpaceAfter=No"), {"tree: a^0", too_long}},
  };
  for (const Case& c : cases) {
    TreeIterator reader =
        TreeIterator::from_string(before + c.line + after, ByteInterner::kMaxStrings, 4);
    EXPECT_EQ(describe_all(reader), c.items) << c.line;
    EXPECT_FALSE(reader.next().has_value());
  }
}

// --- files -------------------------------------------------------------------

TEST(TreeIteratorFile, OpenFailuresAreIoErrors) {
  TempDir dir;
  struct Case {
    std::string path;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/missing.conllu", 2, "No such file or directory (os error 2)"},
      {dir.path(), 21, "Is a directory (os error 21)"},
      {dir.path() + std::string("/a\0b", 4), 0, "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    Result<TreeIterator, IoError> reader = TreeIterator::from_file(c.path);
    ASSERT_FALSE(reader.ok()) << c.path;
    EXPECT_EQ(reader.error().code, c.code) << c.path;
    EXPECT_EQ(reader.error().text(), c.text) << c.path;
  }
}

TEST(TreeIteratorFile, GzipIsDetectedByContentNotByName) {
  TempDir dir;
  const std::vector<std::string> expected = {"tree: a^0 b^1", "tree: c^0"};
  EXPECT_EQ(describe_file(dir.file("plain.conllu", kTwoSentences)), expected);
  EXPECT_EQ(describe_file(dir.file("plain.conllu.gz", kTwoSentences)), expected);
  EXPECT_EQ(describe_file(dir.file("packed.conllu", gzip(kTwoSentences))), expected);
  EXPECT_EQ(describe_file(dir.file("empty.conllu", "")), std::vector<std::string>{});
  // One byte of the magic is plain text.
  EXPECT_EQ(
      describe_file(dir.file("one.conllu", "\x1f")),
      std::vector<std::string>{"Parse error at line 1: Invalid token ID: \x1f\n  Line: \x1f"});
}

// A pipe's writer may hand over the first bytes in pieces. Each piece here is
// read alone: the writer sends the next only once the pipe is empty again.
TEST(TreeIteratorFile, GzipIsDetectedHoweverAPipesWriterSplitsTheFirstBytes) {
  TempDir dir;
  const std::vector<std::string> expected = {"tree: a^0 b^1", "tree: c^0"};
  const std::string packed = gzip(kTwoSentences);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> pieces;  // the sizes of the first writes; the rest follows
  };
  const Case cases[] = {
      {"gzip, 1 byte", packed, {1}},
      {"gzip, 1 then 1 byte", packed, {1, 1}},
      {"gzip, 1 then 2 bytes", packed, {1, 2}},
      {"gzip, 1 byte three times", packed, {1, 1, 1}},
      {"gzip, 2 bytes", packed, {2}},
      {"plain, 1 byte", kTwoSentences, {1}},
      {"plain, 1 then 1 byte", kTwoSentences, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir.fifo(std::to_string(&c - cases));
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      size_t at = 0;
      for (const size_t piece : c.pieces) {
        ASSERT_EQ(::write(fd, c.bytes.data() + at, piece), static_cast<ssize_t>(piece));
        at += piece;
        int unread = 1;
        ASSERT_TRUE(eventually([&] { return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0; }));
      }
      ASSERT_EQ(::write(fd, c.bytes.data() + at, c.bytes.size() - at),
                static_cast<ssize_t>(c.bytes.size() - at));
      ::close(fd);
    });
    EXPECT_EQ(describe_file(fifo), expected);
    writer.join();
  }
}

// Sends `bytes` to a pipe in one write: less than the pipe holds.
void send(int fd, std::string_view bytes) {
  ASSERT_LT(bytes.size(), size_t{PIPE_BUF});
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A pipe's writer that sends one tree and waits for the reader to give it
// before it sends the next: each tree comes as soon as its text has, plain
// or gzip, in one member per tree or in one member flushed after each tree.
TEST(TreeIteratorFile, EachTreeOfAPipeComesBeforeItsWriterSendsTheNext) {
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    const std::string form = "w" + std::to_string(i);
    texts.push_back(word("1", form, "0") + word("2", "x", "1") + "\n");
    expected.push_back("tree: " + form + "^0 x^1");
  }
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::string> flushed;
  for (const std::string& text : texts)
    flushed.push_back(deflate_raw(text, Z_SYNC_FLUSH, &stream));
  flushed[0] = gzip_header({}) + flushed[0];
  std::string all;
  for (const std::string& text : texts)
    all += text;
  const std::string flushed_end = deflate_raw("", Z_FINISH, &stream) + gzip_trailer(all);
  deflateEnd(&stream);
  std::vector<std::string> members;
  for (const std::string& text : texts)
    members.push_back(gzip(text));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // one per tree
    std::string end;                  // sent after the last tree
  };
  const Case cases[] = {
      {"plain", texts, ""},
      {"gzip, a member per tree", members, ""},
      {"gzip, one member flushed after each tree", flushed, flushed_end},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir.fifo(std::to_string(&c - cases));
    std::vector<std::string> items;
    std::atomic<size_t> given{0};
    std::thread reader([&] {
      Result<TreeIterator, IoError> trees = TreeIterator::from_file(fifo);
      if (!trees.ok()) {
        items.push_back("open failed: " + trees.error().text());
        return;
      }
      while (std::optional<Item> item = trees->next()) {
        items.push_back(describe(*item));
        given.store(items.size());
      }
    });
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    size_t in_step = 0;
    for (; in_step < c.pieces.size(); ++in_step) {
      send(writer, c.pieces[in_step]);
      if (!eventually([&] { return given.load() == in_step + 1; })) break;
    }
    if (in_step == c.pieces.size()) send(writer, c.end);
    ::close(writer);
    reader.join();
    ASSERT_EQ(in_step, c.pieces.size()) << "tree " << in_step + 1 << " came only at the end";
    EXPECT_EQ(items, expected);
  }
}

// A reader that reads only what a pipe has at hand stops wherever the
// writer's bytes end (inside a line, a sentence, a comment block, a dropped
// sentence, a gzip header or member) and goes on exactly: line numbers,
// errors and trees are those of the whole text read at once.
TEST(TreeIteratorFile, ReadingWhatAPipeHasAtHandGoesOnExactlyWhereItStopped) {
  const std::string text = "# text = one\n" + word("1", "a", "0") + word("2", "b", "1") + "\n" +
                           word("1", "c", "0") + "1\tbad\n" + word("3", "x", "1") + "\n" +
                           "# sent_id = s3\n" + word("1", "d", "0") + word("2", "e", "9") + "\n" +
                           word("1", "f", "0") + "2\tg\tg\tX\t_\t_\t1\tdep\t_\t_";
  const std::vector<std::string> expected = describe_all(text);
  ASSERT_EQ(expected.size(), 4u);
  TempDir dir;
  int fifos = 0;
  for (const bool packed : {false, true}) {
    const std::string bytes = packed ? gzip(text) : text;
    ASSERT_LT(bytes.size(), size_t{PIPE_BUF});
    // The reader's open waits for the first two bytes, and a gzip file's
    // for its first header (ten bytes here).
    for (size_t split = packed ? 10 : 2; split <= bytes.size(); ++split) {
      SCOPED_TRACE(std::string(packed ? "gzip" : "plain") + ", the writer waits after byte " +
                   std::to_string(split));
      const std::string fifo = dir.fifo(std::to_string(fifos++));
      std::promise<void> stopped;
      std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string_view all(bytes);
        ASSERT_EQ(::write(fd, all.data(), split), static_cast<ssize_t>(split));
        stopped.get_future().wait();
        ASSERT_EQ(::write(fd, all.data() + split, all.size() - split),
                  static_cast<ssize_t>(all.size() - split));
        ::close(fd);
      });
      Result<TreeIterator, IoError> reader = TreeIterator::from_file(fifo);
      std::vector<std::string> items;
      size_t at_hand = 0;
      if (reader.ok()) {
        while (std::optional<Item> item = reader->next_at_hand())
          items.push_back(describe(*item));
        at_hand = items.size();
        EXPECT_TRUE(reader->later());
      } else {
        ADD_FAILURE() << reader.error().text();
      }
      stopped.set_value();
      if (reader.ok()) {
        std::vector<std::string> rest = describe_all(*reader);
        items.insert(items.end(), rest.begin(), rest.end());
        EXPECT_FALSE(reader->later());
      }
      writer.join();
      EXPECT_EQ(items, expected);
      // All of the text at hand: every result but the last, whose sentence
      // and line only the end of the file ends.
      if (!packed && split == bytes.size()) {
        EXPECT_EQ(at_hand, expected.size() - 1);
      }
    }
  }
}

TEST(TreeIteratorFile, GzipHeaderFieldsAreSkipped) {
  TempDir dir;
  const std::vector<std::string> expected = {"tree: a^0 b^1", "tree: c^0"};
  GzipHeader all;
  all.extra = std::string(300, 'e');
  all.name = "sample.conllu";
  all.comment = "a comment";
  all.header_crc = true;
  GzipHeader longest;
  longest.name = std::string(65535, 'n');
  longest.comment = std::string(65535, 'c');
  longest.extra = std::string(65535, 'x');
  for (const GzipHeader& header : {all, longest})
    EXPECT_EQ(describe_file(dir.file("h.gz", gzip(kTwoSentences, header))), expected);
}

// A gzip file's bytes and the items the reader makes of them.
struct GzipCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> items;
};
const char kEndOfFile[] = "IO error: unexpected end of file";
const char kInvalidHeader[] = "IO error: invalid gzip header";

TEST(TreeIteratorFile, DamagedGzipGivesItsErrorThenTheEnd) {
  TempDir dir;
  const std::string first = word("1", "a", "0") + "\n";
  const std::string rest = word("1", "b", "0") + "\n";
  const std::string good = gzip(first + rest);
  const std::string header = gzip_header({});

  const auto with_byte = [](std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  GzipHeader long_name;
  long_name.name = std::string(65536, 'n');
  GzipHeader long_comment;
  long_comment.comment = std::string(65536, 'c');
  GzipHeader reserved_flag;
  reserved_flag.flags = 0x20;
  GzipHeader bad_method;
  bad_method.method = 7;
  GzipHeader with_crc;
  with_crc.header_crc = true;
  std::string bad_header_crc = gzip(first, with_crc);
  GzipHeader named;
  named.name = "name";
  bad_header_crc[10] ^= 1;

  const std::string corrupt = "IO error: corrupt deflate stream";
  const std::string checksum = "IO error: corrupt gzip stream does not have a matching checksum";
  const std::string end = kEndOfFile;
  const std::string invalid = kInvalidHeader;
  const std::vector<GzipCase> cases = {
      {"magic only", "\x1f\x8b", {end}},
      {"cut inside the fixed header", good.substr(0, 7), {end}},
      {"cut inside a file name", gzip_header(named).substr(0, 12), {end}},
      {"cut right after the header", header, {end}},
      {"cut inside the data", good.substr(0, good.size() - 12), {"tree: a^0", end}},
      {"cut inside the trailer", good.substr(0, good.size() - 3), {"tree: a^0", "tree: b^0", end}},
      {"corrupt data", gzip_corrupt_after(first, rest), {"tree: a^0", corrupt}},
      {"corrupt data at once", gzip_corrupt_after("", first), {corrupt}},
      {"wrong CRC",
       with_byte(good, good.size() - 8, good[good.size() - 8] ^ 1),
       {"tree: a^0", "tree: b^0", checksum}},
      {"wrong length", with_byte(good, good.size() - 1, 1), {"tree: a^0", "tree: b^0", checksum}},
      {"method not deflate", gzip(first, bad_method), {invalid}},
      {"method not deflate in a short file", "\x1f\x8b\x07", {invalid}},
      {"reserved flag", gzip(first, reserved_flag), {invalid}},
      {"wrong header CRC", bad_header_crc, {invalid}},
      {"file name too long", gzip(first, long_name), {"IO error: gzip header field too long"}},
      {"comment too long", gzip(first, long_comment), {"IO error: gzip header field too long"}},
      // Without a final blank line, the last sentence needs the end of the
      // input, which the decoder cannot confirm.
      {"trailer missing, no final blank line", gzip(word("1", "a", "0")).substr(0, 30), {end}},
  };
  // A damaged member after a good one reports what it reports alone, after
  // the good member's sentences.
  const std::string lead = word("1", "z", "0") + "\n";
  for (const GzipCase& c : cases) {
    for (const bool after_a_member : {false, true}) {
      const std::string name = c.name + (after_a_member ? ", after a member" : "");
      const std::string path =
          dir.file("damaged.conllu", after_a_member ? gzip(lead) + c.bytes : c.bytes);
      Result<TreeIterator, IoError> reader = TreeIterator::from_file(path);
      ASSERT_TRUE(reader.ok()) << name << ": " << reader.error().text();
      std::vector<std::string> items = c.items;
      if (after_a_member) items.insert(items.begin(), "tree: z^0");
      EXPECT_EQ(describe_all(*reader), items) << name;
      EXPECT_FALSE(reader->next().has_value()) << name;
    }
  }
}

// Members follow one another as one text, with zero bytes as padding between
// and after them; anything else after a member must be a member too.
TEST(TreeIteratorFile, EveryGzipMemberIsRead) {
  TempDir dir;
  const std::string first = word("1", "a", "0") + "\n";
  const std::string rest = word("1", "b", "0") + "\n";
  const std::string zeros(3, '\0');
  const std::string invalid = kInvalidHeader;
  const std::string end = kEndOfFile;
  const std::vector<GzipCase> cases = {
      {"two members", gzip(first) + gzip(rest), {"tree: a^0", "tree: b^0"}},
      {"a sentence across members",
       gzip(first.substr(0, 5)) + gzip(first.substr(5) + rest),
       {"tree: a^0", "tree: b^0"}},
      {"an empty member between", gzip(first) + gzip("") + gzip(rest), {"tree: a^0", "tree: b^0"}},
      {"zero padding between and after members",
       gzip(first) + zeros + gzip(rest) + std::string(100000, '\0'),
       {"tree: a^0", "tree: b^0"}},
      {"foreign bytes after a member", gzip(first) + "garbage", {"tree: a^0", invalid}},
      {"one foreign byte after padding", gzip(first) + zeros + "x", {"tree: a^0", invalid}},
      {"foreign bytes after the magic", gzip(first) + "\x1f\x8bx", {"tree: a^0", invalid}},
      {"foreign byte after 1F", gzip(first) + "\x1f" + zeros, {"tree: a^0", invalid}},
      {"a lone 1F at the end", gzip(first) + "\x1f", {"tree: a^0", end}},
      {"the magic alone at the end", gzip(first) + zeros + "\x1f\x8b", {"tree: a^0", end}},
  };
  for (const GzipCase& c : cases) {
    Result<TreeIterator, IoError> reader = TreeIterator::from_file(dir.file("m.gz", c.bytes));
    ASSERT_TRUE(reader.ok()) << c.name << ": " << reader.error().text();
    EXPECT_EQ(describe_all(*reader), c.items) << c.name;
    EXPECT_FALSE(reader->next().has_value()) << c.name;
  }
}

// A file cut short gives every byte its data still decodes to, whatever the
// size of the reads: zlib may hold decoded bytes back when a read's buffer
// fills in the middle of a copy, and those must come out before the error.
TEST(GzipSource, CutFileGivesAllItsDecodableBytes) {
  // Where zlib holds bytes back depends on the data, so try many texts.
  for (uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 random(seed);
    const std::vector<std::string> vocabulary = {"the", "cat", "sat", "on", "a", "mat", "\t", "\n"};
    std::string text;
    const size_t length = 1000 + random() % 3000;
    while (text.size() < length) {
      // Long repeats of earlier text make deflate copy up to 258 bytes at once.
      if (text.size() > 600 && random() % 4 == 0) {
        text += text.substr(random() % 300, 200 + random() % 300);
      } else {
        text += vocabulary[random() % vocabulary.size()];
      }
    }
    const std::string packed = gzip(text);
    const size_t header_size = gzip_header({}).size();
    // What the data up to a cut decodes to, in one go.
    const auto decodable = [&](size_t cut) {
      z_stream stream{};
      inflateInit2(&stream, -15);
      std::string out(text.size(), '\0');
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + header_size));
      stream.avail_in = static_cast<uInt>(cut - header_size);
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      inflate(&stream, Z_NO_FLUSH);
      out.resize(out.size() - stream.avail_out);
      inflateEnd(&stream);
      return out;
    };
    TempDir dir;
    for (const size_t cut : {packed.size() - 8, packed.size() / 2}) {
      const std::string path = dir.file("cut.gz", std::string_view(packed).substr(0, cut));
      const std::string expected = decodable(cut);
      ASSERT_EQ(text.compare(0, expected.size(), expected), 0) << cut;
      for (const Decoder& decoder : kDecoders) {
        for (const InflateEngine engine : inflate_engines()) {
          for (const size_t read_size : {1, 7, 64, 4096}) {
            const Decoded decoded = decoder.decode(path, engine, read_size);
            const std::string where = "seed " + std::to_string(seed) + ", cut " +
                                      std::to_string(cut) + ", " + decoder.name + ", " +
                                      engine_name(engine) + ", reads of " +
                                      std::to_string(read_size);
            EXPECT_EQ(decoded.error, "unexpected end of file") << where;
            EXPECT_EQ(decoded.text.size(), expected.size()) << where;
            EXPECT_TRUE(decoded.text == expected) << where;
          }
        }
      }
    }
  }
}

// Wherever the file's reads cut the end of a member, the padding or the next
// header, every engine reads every member. The cut falls at every offset from
// 24 bytes before the end of a large member to 24 bytes after it. When the
// file ends inside the last header, that header, parsed from its start again
// once the decoder may wait for the rest of it, is cut short.
TEST(GzipSource, EveryEngineReadsEveryMemberWhereverTheInputIsCut) {
  std::mt19937 random(7);
  std::string large;
  while (large.size() < 150000)
    large += (random() % 61 == 0) ? '\n' : static_cast<char>('a' + random() % 26);
  const std::string small = "small\n";
  const std::string last = "last\n";
  const std::string packed = gzip(large);
  GzipHeader named;
  named.name = "last";
  // The decoder is given the first 2 bytes; its reads start after them.
  const size_t cut = 2 + GzipDecoder::kInputSize;
  ASSERT_LT(gzip(small).size() + packed.size() + 24, cut);
  TempDir dir;
  struct Ending {
    const char* name;
    std::string bytes;
    std::string text;
    std::string error;
  };
  const Ending endings[] = {
      {"", gzip(last, named), last, ""},
      {", last header cut in its name", gzip_header(named).substr(0, 13), "",
       "unexpected end of file"},
  };
  for (int offset = -24; offset <= 24; ++offset) {
    const size_t padding = cut - gzip(small).size() - packed.size() - offset;
    for (const Ending& ending : endings) {
      const std::string path =
          dir.file("members.gz", gzip(small) + std::string(padding, '\0') + packed +
                                     std::string(3, '\0') + ending.bytes);
      for (const Decoder& decoder : kDecoders) {
        for (const InflateEngine engine : inflate_engines()) {
          for (const size_t read_size : {size_t{7}, size_t{1} << 16}) {
            const Decoded decoded = decoder.decode(path, engine, read_size);
            const std::string where = "cut " + std::to_string(offset) + " bytes from the end" +
                                      ending.name + ", " + decoder.name + ", " +
                                      engine_name(engine) + ", reads of " +
                                      std::to_string(read_size);
            EXPECT_EQ(decoded.error, ending.error) << where;
            EXPECT_TRUE(decoded.text == small + large + ending.text) << where;
          }
        }
      }
    }
  }
}

// A pipe's writer may wait for what it has sent to be read before it sends
// more. Wherever the bytes sent end (after a whole member, at a sync flush,
// at any byte of the padding and of every field of the next member's header),
// the text they decode to is handed on at once, and decoding goes on from
// there once the writer sends the rest.
TEST(GzipSource, HandsOnWhatItDecodedWhileAPipesWriterWaits) {
  const std::string first = word("1", "a", "0") + "\n";
  const std::string rest = word("1", "b", "0") + "\n";
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const std::string flushed = gzip_header({}) + deflate_raw(first, Z_SYNC_FLUSH, &stream);
  const std::string finished = deflate_raw(rest, Z_FINISH, &stream) + gzip_trailer(first + rest);
  deflateEnd(&stream);
  struct Case {
    std::string name;
    std::string sent;  // at once
    std::string then;  // once the text of `first` has been read
  };
  std::vector<Case> cases = {
      {"a whole member", gzip(first), gzip(rest)},
      {"a sync-flushed member", flushed, finished},
  };
  GzipHeader every_field;
  every_field.extra = "ex";
  every_field.name = "next";
  every_field.comment = "c";
  every_field.header_crc = true;
  const std::string next = std::string(3, '\0') + gzip(rest, every_field);
  const size_t header_end = 3 + gzip_header(every_field).size();
  for (size_t cut = 1; cut < header_end; ++cut) {
    cases.push_back({"a member, then " + std::to_string(cut) + " bytes of padding and header",
                     gzip(first) + next.substr(0, cut), next.substr(cut)});
  }
  TempDir dir;
  int fifos = 0;
  for (const Case& c : cases) {
    for (const Decoder& decoder : kDecoders) {
      for (const InflateEngine engine : inflate_engines()) {
        const std::string where = c.name + ", " + decoder.name + ", " + engine_name(engine);
        const std::string fifo = dir.fifo(std::to_string(fifos++));
        std::atomic<size_t> progress{0};
        Decoded decoded;
        std::thread reader(
            [&] { decoded = decoder.decode_with_progress(fifo, engine, 4096, &progress); });
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        send(writer, c.sent);
        const bool handed_on = eventually([&] { return progress.load() == first.size(); });
        send(writer, c.then);
        ::close(writer);
        reader.join();
        ASSERT_TRUE(handed_on) << where << ": the text came only once the writer had gone on";
        EXPECT_EQ(decoded.error, "") << where;
        EXPECT_TRUE(decoded.text == first + rest) << where << ": " << decoded.text;
      }
    }
  }
}

// An inflater stops just past the member's trailer, however its input and
// output come in pieces, so that the next member starts where it stopped.
TEST(Inflater, StopsJustPastTheTrailerWhateverThePieces) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += word(std::to_string(i), "w" + std::to_string(i % 101), "0");
  const std::string member = gzip(text).substr(gzip_header({}).size());
  const std::string next = gzip_header({});
  const std::string input = member + next;
  for (const InflateEngine engine : inflate_engines()) {
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{4096}, input.size()}) {
      const std::string where =
          std::string(engine_name(engine)) + ", pieces of " + std::to_string(piece);
      Result<Inflater, IoError> inflater = Inflater::create(engine);
      ASSERT_TRUE(inflater.ok());
      const auto* in = reinterpret_cast<const unsigned char*>(input.data());
      const auto* const input_end = in + input.size();
      std::string out;
      std::string room(piece, '\0');
      Inflater::Status status = Inflater::Status::kOk;
      while (status == Inflater::Status::kOk && in < input_end) {
        size_t in_size = std::min<size_t>(piece, input_end - in);
        size_t produced = 0;
        status = inflater->inflate(&in, &in_size, reinterpret_cast<unsigned char*>(room.data()),
                                   piece, &produced);
        out.append(room, 0, produced);
      }
      EXPECT_EQ(status, Inflater::Status::kMemberEnd) << where;
      EXPECT_EQ(static_cast<size_t>(in - reinterpret_cast<const unsigned char*>(input.data())),
                member.size())
          << where;
      EXPECT_TRUE(out == text) << where;
    }
  }
}

TEST(TreeIteratorFile, LargeGzipFileReadsLikeThePlainOne) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    text += "# sent_id = " + std::to_string(i) + "\n" + word("1", "w" + std::to_string(i), "0") +
            word("2", "x" + std::to_string(i % 97), "1", "dep", "K=" + std::to_string(i % 13)) +
            "\n";
  }
  const std::vector<std::string> plain = describe_file(dir.file("big.conllu", text));
  ASSERT_EQ(plain.size(), 40000u);
  EXPECT_EQ(describe_file(dir.file("big.conllu.gz", gzip(text))), plain);
}

size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// A source decodes ahead on a thread of its own, which ends with the source: at
// the end of the file, after a failure, and when the source is dropped at any
// point, even before its first read, while the thread waits for room. Also run
// under ThreadSanitizer.
// A joined thread can stay listed for a moment after pthread_join returns,
// until the kernel has reaped it.
bool threads_back_to(size_t count) {
  return eventually([&] { return thread_count() == count; });
}

TEST(GzipSource, ConcurrentReadAheadEndsWithTheSource) {
  std::string text;
  for (int i = 0; text.size() < 4 * GzipSource::kChunks * GzipSource::kChunkSize; ++i)
    text += word("1", "w" + std::to_string(i), "0") + "\n";
  const std::string packed = gzip(text);
  TempDir dir;
  const std::string whole = dir.file("whole.gz", packed);
  const std::string cut = dir.file("cut.gz", packed.substr(0, packed.size() - 4));
  const size_t threads_before = thread_count();

  const Decoded decoded = decode_file<GzipSource>(whole, inflate_engines()[0], 100000);
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.text == text);
  EXPECT_TRUE(threads_back_to(threads_before));
  EXPECT_EQ(decode_file<GzipSource>(cut, inflate_engines()[0], 100000).error,
            "unexpected end of file");
  EXPECT_TRUE(threads_back_to(threads_before));

  // Opened on this thread, read on another, dropped on this one again.
  for (const int reads : {0, 1, 5}) {
    {
      Result<FileSource, IoError> file = FileSource::open(whole);
      ASSERT_TRUE(file.ok());
      char magic[2];
      ASSERT_EQ(*file->read(magic, 2), 2u);
      GzipSource source = GzipSource::open(std::move(*file), std::string_view(magic, 2));
      EXPECT_EQ(thread_count(), threads_before + 1);
      std::string got;
      std::thread reader([&] {
        std::string piece(1000, '\0');
        for (int i = 0; i < reads; ++i) {
          const Result<size_t, IoError> n = source.read(piece.data(), piece.size());
          if (n.ok()) got.append(piece, 0, *n);
        }
      });
      reader.join();
      EXPECT_TRUE(got == text.substr(0, got.size()) && got.size() == 1000u * reads) << reads;
    }
    EXPECT_TRUE(threads_back_to(threads_before)) << "dropped after " << reads << " reads";
  }
}

// In a fresh child process (no thread stacks cached from earlier tests) whose
// address space has no room for another thread's stack, the source decodes on
// the reader's thread and reads the file whole.
TEST(GzipSource, ReadsOnTheReadersThreadWhenNoThreadCanStart) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "an address-space limit that refuses a thread's stack also starves "
                  "AddressSanitizer's allocator";
#endif
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += word("1", "w" + std::to_string(i), "0") + "\n";
  TempDir dir;
  const std::string path = dir.file("whole.gz", gzip(text));
  const auto read_all = [&] {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 10;
    std::fclose(statm);
    // Room for the reader's buffers, not for a thread's stack of 8 MiB.
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * 4096 + (7 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
    try {
      const size_t threads = thread_count();
      Result<TreeIterator, IoError> reader = TreeIterator::from_file(path);
      if (!reader.ok()) return 12;
      if (thread_count() != threads) return 13;
      int trees = 0;
      while (std::optional<Item> item = reader->next()) {
        if (!item->ok() || describe(*item) != "tree: w" + std::to_string(trees) + "^0") return 14;
        ++trees;
      }
      return trees == 20000 ? 0 : 15;
    } catch (const std::bad_alloc&) {
      return 16;
    }
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(read_all()), ::testing::ExitedWithCode(0), "");
}

// --- robustness ----------------------------------------------------------------

TEST(TreeIteratorFile, HugeLinesAreReadWhole) {
  TempDir dir;
  // 100 MB in one comment line, then a sentence.
  std::string text = "# " + std::string(100 << 20, 'x') + "\n" + word("1", "a", "0");
  EXPECT_EQ(describe_file(dir.file("huge.conllu", text)), std::vector<std::string>{"tree: a^0"});
  // A token line of 3 MB whose FORM and MISC are long, in a gzip file.
  const std::string form(3 << 20, 'f');
  text = word("1", form, "0", "root", "_", "K=" + std::string(1000, 'v'));
  const std::string path = dir.file("long.gz", gzip(text));
  Result<TreeIterator, IoError> reader = TreeIterator::from_file(path);
  ASSERT_TRUE(reader.ok());
  std::optional<Item> item = reader->next();
  ASSERT_TRUE(item && item->ok());
  EXPECT_EQ(str(item->value(), item->value().words[0].form), form);
  EXPECT_FALSE(reader->next().has_value());
}

// A line of a file longer than any string the pool takes ends the input with
// the pool's refusal, whatever its columns and wherever it lies, plain or
// gzip: a reader that held such a line would hold a file without line feeds
// whole.
TEST(TreeIteratorFile, LineLongerThanThePoolTakesEndsTheInput) {
  const std::string too_long = "IO error: string too long: more than 100 bytes in one column";
  const std::string before = word("1", "a", "0") + "\n";
  const std::string after = word("1", "c", "0");
  const auto comment = [](size_t size) { return "#" + std::string(size - 1, 'x'); };
  // A token line of `size` bytes whose longest column, MISC, is shorter.
  const auto token_line = [](size_t size) {
    const size_t rest = word("1", "b", "0", "dep", "_", "K=").size() - 1;
    return word("1", "b", "0", "dep", "_", "K=" + std::string(size - rest, 'v')).substr(0, size);
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"comment of 100 bytes", before + comment(100) + "\n" + after, {"tree: a^0", "tree: c^0"}},
      {"comment of 101 bytes", before + comment(101) + "\n" + after, {"tree: a^0", too_long}},
      {"token line of 101 bytes",
       before + token_line(101) + "\n\n" + after,
       {"tree: a^0", too_long}},
      {"last line of 100 bytes", before + token_line(100), {"tree: a^0", "tree: b^0"}},
      {"last line of 101 bytes", before + token_line(101), {"tree: a^0", too_long}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const bool packed : {false, true}) {
      SCOPED_TRACE(c.name + (packed ? ", gzip" : ""));
      const std::string path = dir.file("long", packed ? gzip(c.text) : c.text);
      Result<TreeIterator, IoError> reader =
          TreeIterator::from_file(path, nullptr, ByteInterner::kMaxStrings, 100);
      ASSERT_TRUE(reader.ok());
      EXPECT_EQ(describe_all(*reader), c.items);
    }
  }
  // A file of no line feeds at all.
  Result<TreeIterator, IoError> zeros =
      TreeIterator::from_file("/dev/zero", nullptr, ByteInterner::kMaxStrings, 1 << 20);
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(
      describe_all(*zeros),
      std::vector<std::string>{"IO error: string too long: more than 1048576 bytes in one column"});
}

// What the reader that `open` makes gives up to its end, read on another
// thread, while this one sets `stop` once `ready(items so far)` holds: its
// items, or "open failed: <error>".
std::vector<std::string> read_until_stopped(
    const std::function<Result<TreeIterator, IoError>()>& open, std::atomic<bool>& stop,
    const std::function<bool(size_t)>& ready) {
  std::atomic<size_t> taken{0};
  auto items = std::async(std::launch::async, [&]() -> std::vector<std::string> {
    Result<TreeIterator, IoError> reader = open();
    if (!reader.ok()) return {"open failed: " + reader.error().text()};
    std::vector<std::string> out;
    while (std::optional<Item> item = reader->next()) {
      out.push_back(describe(*item));
      taken.store(out.size());
    }
    return out;
  });
  EXPECT_TRUE(eventually([&] { return ready(taken.load()); }));
  stop.store(true);
  if (items.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader did not stop";
    std::_Exit(1);
  }
  return items.get();
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Once its stop flag is set, a reader ends wherever it is: inside a line that
// never ends, waiting for a FIFO's first writer or for more of its bytes,
// behind a gzip thread that waits for them, or in a long sentence of a text.
// The sentence being read is lost.
TEST(TreeIteratorFile, StopFlagEndsTheReaderWhereverItIs) {
  TempDir dir;
  {
    SCOPED_TRACE("in a line that never ends");
    std::atomic<bool> stop{false};
    const size_t before = resident_bytes();
    EXPECT_EQ(read_until_stopped([&] { return TreeIterator::from_file("/dev/zero", &stop); }, stop,
                                 [&](size_t) { return resident_bytes() > before + (8 << 20); }),
              std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a FIFO without a writer");
    std::atomic<bool> stop{false};
    const std::string fifo = dir.fifo("unwritten");
    // Set before the reader waits or while it does, the flag ends its wait.
    EXPECT_EQ(read_until_stopped([&] { return TreeIterator::from_file(fifo, &stop); }, stop,
                                 [](size_t) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   return true;
                                 }),
              std::vector<std::string>{"open failed: " + IoError::from_os(ECANCELED).text()});
  }
  std::string long_text;
  for (int i = 0; long_text.size() < (4 << 20); ++i)
    long_text += word(std::to_string(i + 1), "w" + std::to_string(i), "1");
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "a gzip FIFO whose writer stalls" : "a FIFO whose writer stalls");
    std::atomic<bool> stop{false};
    const std::string fifo = dir.fifo(packed ? "packed" : "plain");
    // Two sentences, then half of a long one (in gzip, more than the decoder
    // hands out at once).
    const std::string bytes = packed ? gzip(kTwoSentences + long_text) : kTwoSentences + long_text;
    int writer = -1;
    std::atomic<bool> written{false};
    std::thread write_start([&] {
      // A write the stopped reader no longer takes fails rather than ending
      // the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      writer = ::open(fifo.c_str(), O_WRONLY);
      for (size_t at = 0; at < bytes.size() / 2;) {
        const ssize_t n = ::write(writer, bytes.data() + at, bytes.size() / 2 - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      written.store(true);
    });
    // Stopped inside the long sentence, most likely waiting for the rest.
    EXPECT_EQ(read_until_stopped([&] { return TreeIterator::from_file(fifo, &stop); }, stop,
                                 [&](size_t taken) { return taken == 2 && written.load(); }),
              (std::vector<std::string>{"tree: a^0 b^1", "tree: c^0"}));
    write_start.join();
    ::close(writer);
  }
  {
    SCOPED_TRACE("a long sentence of a text");
    const SharedText text = SharedText::copy_of(long_text);
    std::atomic<bool> stop{true};
    TreeIterator reader = TreeIterator::from_text(text, &stop);
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_TRUE(TreeIterator::from_text(text).next().has_value());
  }
}

TEST(TreeIterator, ManyBlankLinesEndTheInputAtOnce) {
  TreeIterator reader = TreeIterator::from_string(std::string(5 << 20, '\n'));
  EXPECT_FALSE(reader.next().has_value());
}

// Random bytes from an alphabet that reaches every branch of the parser: the
// reader must terminate, report only line errors, and hand out only trees whose
// heads and children are consistent.
TEST(TreeIterator, RandomInputKeepsEveryTreeConsistent) {
  const std::string alphabet[] = {"\t",   "\t",   "\n",       "\n",    "\r",  "#",   "-",
                                  ".",    "=",    "|",        "_",     "0",   "1",   "2",
                                  "3",    "9",    "a",        "x",     " ",   "\0",  "\xff",
                                  "\xc3", "\xa9", "\xe2\x82", "\t_\t", "1\t", "\n\n"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 3000)(rng);
    for (int i = 0; i < pieces; ++i)
      text += alphabet[std::uniform_int_distribution<size_t>(0, std::size(alphabet) - 1)(rng)];
    TreeIterator reader = TreeIterator::from_string(text);
    size_t items = 0;
    while (std::optional<Item> item = reader.next()) {
      ASSERT_LE(++items, text.size() + 1) << "round " << round;
      if (!item->ok()) {
        ASSERT_EQ(item->error().kind, ParseError::Kind::LineError) << "round " << round;
        continue;
      }
      const Tree& tree = item->value();
      const uint32_t n = static_cast<uint32_t>(tree.words.size());
      std::vector<uint32_t> child_count(n, 0);
      for (uint32_t i = 0; i < n; ++i) {
        const Word& w = tree.words[i];
        if (w.has_head()) {
          ASSERT_LT(w.head, n) << "round " << round;
          ASSERT_TRUE(tree.check_rel(w.head, i)) << "round " << round;
          ++child_count[w.head];
        }
        tree.string_pool.resolve(w.form);
      }
      for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(tree.words[i].children_ids(tree).size(), child_count[i]) << "round " << round;
    }
  }
}

// Once its strings are in the pool, a word costs no allocation: a tree costs
// the same number of allocations whatever its length, and that is the one
// block of the finished tree. Only sanitized builds, whose trees live on the
// default allocator, count that block.
TEST(TreeIterator, WordsCostNoAllocationOnceTheirStringsAreKnown) {
  const auto sentence = [](int words) {
    std::string out = "# text = t\n# sent_id = a sentence id longer than a short string\n";
    for (int i = 1; i <= words; ++i) {
      out += word(std::to_string(i), "w" + std::to_string(i % 7), i == 1 ? "0" : "1", "dep",
                  "Case=Nom|Number=Sing", i % 2 ? "SpaceAfter=No" : "_");
    }
    return out + "\n";
  };
  std::string text;
  for (int round = 0; round < 3; ++round)
    text += sentence(3) + sentence(300);
  TreeIterator reader = TreeIterator::from_string(text);
  // The first round brings the strings and sizes the reader's scratch storage.
  ASSERT_TRUE(reader.next()->ok());
  ASSERT_TRUE(reader.next()->ok());
  for (int round = 1; round < 3; ++round) {
    uint64_t before = allocations.load();
    std::optional<Item> short_tree = reader.next();
    const uint64_t short_cost = allocations.load() - before;
    before = allocations.load();
    std::optional<Item> long_tree = reader.next();
    const uint64_t long_cost = allocations.load() - before;
    ASSERT_TRUE(short_tree->ok() && long_tree->ok());
    ASSERT_EQ(long_tree->value().words.size(), 300u);
    EXPECT_EQ(short_cost, long_cost) << "round " << round;
    EXPECT_LE(long_cost, 1u) << "round " << round;
  }
}

// --- threads -------------------------------------------------------------------

// The reader runs on one thread, created on another, and hands its trees to a
// third that resolves their strings while the reader keeps interning. Also run
// under ThreadSanitizer.
TEST(TreeIterator, ConcurrentReadingAndResolving) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += word("1", "form" + std::to_string(i), "0", "root", "K=" + std::to_string(i % 50)) +
            word("2", "other" + std::to_string(i), "1") + "\n";
  }
  std::optional<TreeIterator> reader = TreeIterator::from_string(text);
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::optional<Tree>> queue;
  std::thread producer([&] {
    while (std::optional<Item> item = reader->next()) {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(*item).value());
      ready.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::nullopt);
    ready.notify_one();
  });
  int trees = 0;
  int mismatches = 0;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return !queue.empty(); });
    std::optional<Tree> tree = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    if (!tree) break;
    if (str(*tree, tree->words[0].form) != "form" + std::to_string(trees)) ++mismatches;
    if (str(*tree, tree->words[1].form) != "other" + std::to_string(trees)) ++mismatches;
    if (pairs_of(*tree, tree->words[0].feats(*tree)) != "[K|" + std::to_string(trees % 50) + "]") {
      ++mismatches;
    }
    ++trees;
  }
  producer.join();
  EXPECT_EQ(trees, 3000);
  EXPECT_EQ(mismatches, 0);
}

// --- our sample and the real treebanks ----------------------------------------

TEST(TreeIteratorFile, ReadsTheSampleTreebank) {
  Result<TreeIterator, IoError> reader = TreeIterator::from_file(
      std::string(QUORINDALE_TEST_DATA) + "/ud-sample/de_gsd-ud-test-excerpt.conllu");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<Tree> trees;
  while (std::optional<Item> item = reader->next()) {
    ASSERT_TRUE(item->ok()) << to_string(item->error());
    trees.push_back(std::move(*item).value());
  }
  ASSERT_EQ(trees.size(), 150u);
  const Tree& second = trees[1];
  EXPECT_EQ(second.sentence_text,
            "Ich habe dort 2007 meinen OWD gemacht und weil mir das Tauchen so gefiel hab ich dort "
            "noch im selben Jahr den AOWD und den Deep drangehängt.");
  ASSERT_NE(second.metadata.find("sent_id"), nullptr);
  EXPECT_EQ(*second.metadata.find("sent_id"), "test-s2");
  ASSERT_EQ(second.words.size(), 29u);
  // The range line "19-20 im" stands before "in dem": from there on every id is one past its
  // position.
  EXPECT_EQ(second.words[17].id, 17u);
  EXPECT_EQ(second.words[18].id, 19u);
  EXPECT_EQ(second.words[18].token_id, 19u);
  EXPECT_EQ(str(second, second.words[18].form), "in");
  EXPECT_EQ(str(second, second.words[19].form), "dem");
  EXPECT_EQ(second.root_id, 6u);
  EXPECT_EQ(str(second, second.words[*second.root_id].lemma), "machen");
  EXPECT_EQ(pairs_of(second, second.words[5].misc(second)), "[NamedEntity|Yes]");
  for (const Tree& tree : trees)
    EXPECT_TRUE(tree.root_id.has_value());
}

struct ManifestRow {
  std::string path;
  uint64_t sentences;
  uint64_t tokens;
  uint64_t empty_nodes;
  uint64_t enhanced_lines;
};

std::vector<ManifestRow> read_manifest(const std::string& dir) {
  std::ifstream in(dir + "/MANIFEST.tsv");
  std::vector<ManifestRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ManifestRow row;
    std::string bytes, multiword;
    std::getline(fields, row.path, '\t');
    fields >> bytes >> row.sentences >> row.tokens >> multiword >> row.empty_nodes >>
        row.enhanced_lines;
    rows.push_back(row);
  }
  return rows;
}

struct Counts {
  uint64_t trees = 0;
  uint64_t words = 0;
  uint64_t errors = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "trees=" << c.trees << " words=" << c.words << " errors=" << c.errors;
}

Counts count_items(TreeIterator& reader) {
  Counts c;
  while (std::optional<Item> item = reader.next()) {
    if (item->ok()) {
      ++c.trees;
      c.words += item->value().words.size();
    } else {
      EXPECT_EQ(item->error().kind, ParseError::Kind::LineError) << to_string(item->error());
      ++c.errors;
    }
  }
  return c;
}

// What reading the file must give, worked out from its lines alone, for files
// whose lines are well formed apart from empty nodes and enhanced DEPS.
Counts expected_counts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Counts c;
  std::string line;
  uint64_t sentence_words = 0;
  bool has_content = false;
  bool dropped = false;
  const auto end_sentence = [&] {
    if (has_content && !dropped) {
      ++c.trees;
      c.words += sentence_words;
    }
    has_content = false;
    dropped = false;
    sentence_words = 0;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      end_sentence();
      continue;
    }
    if (line[0] == '#') continue;
    std::vector<std::string> columns;
    std::istringstream split(line);
    for (std::string column; std::getline(split, column, '\t');)
      columns.push_back(column);
    if (columns[0].find('-') != std::string::npos) {
      has_content = true;
    } else if (columns[0].find('.') != std::string::npos || columns.at(8) != "_") {
      ++c.errors;
      dropped = true;
    } else {
      has_content = true;
      ++sentence_words;
    }
  }
  end_sentence();
  return c;
}

TEST(TreeIteratorFile, RealTreebanksMatchTheirManifest) {
  const std::string dir = QUORINDALE_UD_DATA;
  if (!std::filesystem::exists(dir + "/MANIFEST.tsv")) {
    GTEST_SKIP() << "the real treebanks are not in " << dir;
  }
  const std::vector<ManifestRow> rows = read_manifest(dir);
  ASSERT_FALSE(rows.empty());
  for (const ManifestRow& row : rows) {
    const std::string path = dir + "/" + row.path;
    Result<TreeIterator, IoError> reader = TreeIterator::from_file(path);
    ASSERT_TRUE(reader.ok()) << path << ": " << reader.error().text();
    const Counts counts = count_items(*reader);
    EXPECT_EQ(counts, expected_counts(path)) << row.path;
    if (row.enhanced_lines == 0 && row.empty_nodes == 0) {
      EXPECT_EQ(counts, (Counts{row.sentences, row.tokens, 0})) << row.path;
    } else {
      // Every word line carries enhanced DEPS, and every empty node is rejected.
      ASSERT_EQ(row.enhanced_lines, row.tokens) << row.path;
      EXPECT_EQ(counts.errors, row.tokens + row.empty_nodes) << row.path;
    }
  }
}

TEST(TreeIteratorFile, RealTreebankReadsTheSameGzipped) {
  const std::string path = std::string(QUORINDALE_UD_DATA) + "/UD_German-GSD/de_gsd-ud-test.conllu";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "the real treebanks are not in place";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TempDir dir;
  Result<TreeIterator, IoError> plain = TreeIterator::from_file(path);
  Result<TreeIterator, IoError> packed = TreeIterator::from_file(dir.file("de.gz", gzip(text)));
  ASSERT_TRUE(plain.ok() && packed.ok());
  for (;;) {
    std::optional<Item> a = plain->next();
    std::optional<Item> b = packed->next();
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) break;
    ASSERT_EQ(describe(*a), describe(*b));
  }
}

}  // namespace
}  // namespace quorindale::conllu
