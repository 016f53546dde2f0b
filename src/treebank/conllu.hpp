// The CoNLL-U reader: reads a treebank lazily, one sentence per call, into
// finished Trees, from text in memory or from a file (plain, or gzip detected by
// its first two bytes 1F 8B, never by its name).
//
// Accepted input: token lines of ten tab-separated columns (ID FORM LEMMA UPOS
// XPOS FEATS HEAD DEPREL DEPS MISC), a blank line after each sentence, and "#"
// comment lines carrying "key = value" metadata ("text" gives the sentence
// text). Multiword range lines (an ID with "-") are skipped; empty nodes (an ID
// with ".") and enhanced dependencies (DEPS other than "_") are rejected. Lines
// end at a line feed alone. Token lines are handled as bytes; only comment lines
// and the texts quoted by errors are decoded as UTF-8.
//
// Problems come back as ParseError values in the sequence of results and
// reading goes on after them. A rejected token line, or a rejected comment line
// after a token line of its sentence, drops the whole sentence: the lines up to
// the blank line that ends it are still read, each rejected one giving its own
// error, but no tree comes of it. A rejected comment line before the
// sentence's first token line drops only the comments read so far.
//
// A reader may be given the stop flag of a consumer that can go away: once the
// flag is set, the reader reads no more of its file, and no longer waits for
// the bytes of a FIFO or a pipe, but ends.
//
// Thread safety: a TreeIterator is used by one thread at a time; it may be
// created on one thread and driven on another. Every tree it yields shares the
// reader's BytestringPool, into which the reader keeps interning while earlier
// trees are read on other threads (see text/bytes.hpp for that contract).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/io_error.hpp"
#include "text/result.hpp"
#include "text/utf8.hpp"
#include "treebank/shared_text.hpp"
#include "treebank/tree.hpp"

namespace quorindale {
namespace conllu {

// One reader error. TreeIterator::next hands out only the kinds LineError and
// IoError: every other kind is a reason for rejecting a line, and reaches the
// consumer as the `message` of a LineError. Only the fields of `kind` are set.
struct ParseError {
  enum class Kind : uint8_t {
    LineError,
    IoError,
    Utf8Error,
    MissingField,
    UnsupportedExtendedDeprels,
    TooManyFields,
    InvalidFeatsPair,
    UnsupportedToken,
    InvalidTokenId,
    InvalidHead,
    InvalidMiscPair,
  };

  Kind kind = Kind::LineError;
  // LineError: the 1-based physical line number (every line of the input
  // counts), the line without its line feed decoded as UTF-8 with invalid
  // sequences replaced by U+FFFD, and the display text of the line's error.
  uint64_t line_num = 0;
  std::string line_content;
  std::string message;
  // IoError: what the file, the gzip decoder or the string pool reported.
  quorindale::IoError io;
  // Utf8Error: where a comment line or a quoted column stops being UTF-8.
  quorindale::Utf8Error utf8;
  // MissingField: the 0-based index of the first missing column.
  uint64_t field_num = 0;
  // InvalidFeatsPair, InvalidMiscPair: the piece without "=".
  std::string pair;
  // UnsupportedToken, InvalidTokenId: the ID column.
  std::string token_id;
  // InvalidHead: the HEAD column. (A HEAD naming no word of its sentence is
  // found only when the sentence ends, and reported in a LineError's message.)
  std::string head;
};

// The display text, e.g. "Parse error at line 3: Missing field 6\n  Line: 1\tx".
std::string to_string(const ParseError& error);

class TreeIterator {
 public:
  // A reader over the file at `path`. Fails when the file cannot be opened or
  // its first read fails (a directory fails there); a FIFO's first read waits
  // for its writer. A bad gzip header does not fail here; the first call of
  // next reports it. `stop`, when given, is the consumer's stop flag (see
  // above): once it is set, the first read gives up within
  // FileSource::kWaitTurn, failing with ECANCELED.
  // REQUIRES: `stop`, when given, outlives the reader.
  static Result<TreeIterator, IoError> from_file(std::string_view path,
                                                 const std::atomic<bool>* stop = nullptr);
  // As above, with a pool that holds at most `max_strings` distinct strings of
  // at most `max_string_size` bytes each: lets tests reach the refusals.
  static Result<TreeIterator, IoError> from_file(std::string_view path,
                                                 const std::atomic<bool>* stop,
                                                 uint64_t max_strings, uint64_t max_string_size);
  // A reader over `text`, which it shares rather than copies. `stop`, when
  // given, is the consumer's stop flag, looked at every few hundred KiB of
  // the text.
  // REQUIRES: `stop`, when given, outlives the reader.
  static TreeIterator from_text(SharedText text, const std::atomic<bool>* stop = nullptr);
  // A reader over a private copy of `text`.
  static TreeIterator from_string(std::string_view text);
  // As above, with a pool that holds at most `max_strings` distinct strings of
  // at most `max_string_size` bytes each: lets tests reach both refusals.
  static TreeIterator from_string(std::string_view text, uint64_t max_strings,
                                  uint64_t max_string_size = ByteInterner::kMaxStringSize);

  TreeIterator(TreeIterator&&) noexcept;
  TreeIterator& operator=(TreeIterator&&) noexcept;
  ~TreeIterator();

  // The next finished tree, an error (kind LineError or IoError only), or none
  // at the end of the input.
  // - After a LineError the next call reads on at the line after the rejected
  //   one: to the end of the dropped sentence first, when the line dropped
  //   one (see above). A line of "\r" alone, rejected as a token line, also
  //   ends the sentence it drops. A sentence whose HEAD names no word of it
  //   gives one LineError at the first such word's line, with the message
  //   "Invalid HEAD: <HEAD> (sentence has <N> words)" ("1 word" when N is 1),
  //   and reading goes on after the sentence.
  // - An IoError ends the input: a read failed, or the pool is full ("string
  //   pool full: more than <max> distinct strings in one input"), or a string
  //   is longer than the pool takes ("string too long: more than <max> bytes in
  //   one column"), or so is a whole line of a file, which the reader could
  //   not hold (the same error), or a sentence has more than kMaxWords words.
  // - Once the stop flag is set, the next read from the file (or window of
  //   the text), or the wait for a file's bytes, ends the input: none, and
  //   the sentence being read is lost.
  // - After the end, every call returns none again without reading.
  std::optional<Result<Tree, ParseError>> next();

  // As next(), but a file whose reads may wait for its bytes (a FIFO, a
  // pipe, a terminal) is read only for the bytes it has at hand: when they
  // end before the next result is whole, none, with later() true and the
  // sentence read so far kept, so that the next call of either goes on with
  // it exactly. Its end, too, may first give later(): only next() tells it.
  // For one who holds results back and must hand them on before the reader
  // waits for a writer, who may be waiting for them.
  std::optional<Result<Tree, ParseError>> next_at_hand();

  // Whether the last call returned none only because the bytes at hand ran
  // out (next_at_hand), not at the end of the input.
  bool later() const;

 private:
  struct State;
  explicit TreeIterator(std::unique_ptr<State> state);
  std::optional<Result<Tree, ParseError>> read(bool may_wait);
  std::unique_ptr<State> state_;
};

}  // namespace conllu
}  // namespace quorindale
