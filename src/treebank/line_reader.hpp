// Splits the bytes of a CoNLL-U input into lines: a text held in memory, a
// plain file, or a gzip file decoded on the fly.
//
// Lines end at a line feed alone; a carriage return before it stays part of
// the line. The last line may lack its line feed.
//
// A file's lines are gathered in a buffer of the reader's own, which grows
// for a long line up to the longest line the caller allows. A text's lines
// are read where the text lies, shared with every other reader of it, a
// window of it at a time: the reader looks at its stop flag between windows
// as it does between a file's reads.
//
// Thread safety: none; a LineReader is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/file_source.hpp"
#include "treebank/gzip_source.hpp"
#include "treebank/shared_text.hpp"

namespace quorindale {

class LineReader {
 public:
  // Bytes past the end of every line that may be read (never used): lets a
  // scanner load a whole 64-byte block that starts inside the line.
  static constexpr size_t kReadablePastEnd = 64;
  static_assert(SharedText::kPadding >= kReadablePastEnd);

  enum class Status { kLine, kEnd, kError, kTooLong, kStopped, kLater };

  // Over `text`, without copying it. Looks at `stop`, when given, before each
  // window of the text.
  // REQUIRES: `stop`, when given, outlives the reader.
  static LineReader over_text(SharedText text, const std::atomic<bool>* stop);

  // Opens `path` and reads its first bytes at once, at least two unless the
  // input ends before: fails when the open or those reads fail. Input that
  // begins with the gzip magic bytes 1F 8B is decoded as gzip (whose header
  // errors come with the first line, not here). Every
  // read from the file, this first one included, looks at `stop` as
  // FileSource::read does. A line longer than `longest_line` bytes ends the
  // input (kTooLong).
  // REQUIRES: `stop`, when given, outlives the reader.
  static Result<LineReader, IoError> open_file(std::string_view path, const std::atomic<bool>* stop,
                                               size_t longest_line);

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line, without its line feed, in *line: kLine. Or kLater (see
  // below), with nothing lost. Otherwise the input has ended, a partly read
  // line is lost, and every later call gives kEnd without reading:
  // - kEnd: the end of the input;
  // - kError: the byte source failed, with the error in *error;
  // - kTooLong: a line of a file is longer than `longest_line`;
  // - kStopped: `stop` was set when the reader was about to read from the
  //   file (or to move on to a text's next window), or while it waited for
  //   the file's bytes.
  // *line stays valid, and kReadablePastEnd bytes after it readable, until the
  // next call or the reader's destruction.
  // Unless `may_wait`, a file whose reads may wait (not a regular file) is
  // read only for the bytes it has at hand: when they end before the line
  // does, kLater, with nothing lost, and the next call goes on with the line.
  // Its end, too, may first give kLater: only a read that may wait tells it.
  Status next_line(std::string_view* line, IoError* error, bool may_wait = true) {
    const void* nl = std::memchr(data_ + scan_, '\n', end_ - scan_);
    if (nl == nullptr) return next_line_slow(line, error, may_wait);
    const size_t at = static_cast<const char*>(nl) - data_;
    *line = std::string_view(data_ + begin_, at - begin_);
    begin_ = scan_ = at + 1;
    return Status::kLine;
  }

 private:
  // SharedText: text in memory, all of it in data_ from the start.
  using Source = std::variant<SharedText, FileSource, GzipSource>;

  LineReader(SharedText text, const std::atomic<bool>* stop);
  LineReader(const std::atomic<bool>* stop, size_t longest_line);
  // Out of line: no line feed in the buffered bytes, so read more or finish.
  Status next_line_slow(std::string_view* line, IoError* error, bool may_wait);
  // The count of bytes that the source adds after end_, 0 at its end (or,
  // `at_hand`, when it has none at hand), or kTooLong, kError (with *error)
  // or kStopped.
  Result<size_t, Status> read_more(IoError* error, bool at_hand);
  // Ends the input after a failure, losing the partial line.
  Status give_up(Status status);
  void reserve(size_t capacity);

  // The buffered input is data_[begin_, end_); no line feed in [begin_, scan_).
  // A file's: data_ is buffer_, which holds capacity_ + kReadablePastEnd
  // bytes, capacity_ at most max_capacity_. A text's: data_ is its text, of
  // capacity_ bytes, and end_ the end of the window read so far.
  const char* data_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t max_capacity_ = 0;
  size_t begin_ = 0;
  size_t scan_ = 0;
  size_t end_ = 0;
  Source source_;
  bool source_at_end_ = false;
  // Whether a read from the source may wait for its bytes.
  bool source_may_wait_ = false;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace quorindale
