// Splits the bytes of a CoNLL-U input into lines: text held in memory, a plain
// file, or a gzip file decoded on the fly.
//
// Lines end at a line feed alone; a carriage return before it stays part of
// the line. The last line may lack its line feed.
//
// Thread safety: none; a LineReader is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/file_source.hpp"
#include "treebank/gzip_source.hpp"

namespace quorindale {

class LineReader {
 public:
  // Bytes past the end of every line that may be read (never used): lets a
  // scanner load a whole 64-byte block that starts inside the line.
  static constexpr size_t kReadablePastEnd = 64;

  enum class Status { kLine, kEnd, kError };

  // Over a private copy of `text`.
  static LineReader over_text(std::string_view text);

  // Opens `path` and reads its first bytes at once: fails when the open or that
  // read fails. Input that begins with the gzip magic bytes 1F 8B is decoded
  // as gzip (whose header errors come with the first line, not here).
  static Result<LineReader, IoError> open_file(std::string_view path);

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line, without its line feed, in *line: kLine. At the end of the
  // input kEnd, and kEnd again at every later call, without reading. When the
  // byte source fails, kError with the error in *error; a partly read line
  // is lost, and every later call gives kEnd without reading.
  // *line stays valid, and kReadablePastEnd bytes after it readable, until the
  // next call or the reader's destruction.
  Status next_line(std::string_view* line, IoError* error) {
    const void* nl = std::memchr(data_.get() + scan_, '\n', end_ - scan_);
    if (nl == nullptr) return next_line_slow(line, error);
    const size_t at = static_cast<const char*>(nl) - data_.get();
    *line = std::string_view(data_.get() + begin_, at - begin_);
    begin_ = scan_ = at + 1;
    return Status::kLine;
  }

 private:
  using Source = std::variant<std::monostate, FileSource, GzipSource>;

  LineReader(size_t capacity, Source source);
  // Out of line: no line feed in the buffered bytes, so read more or finish.
  Status next_line_slow(std::string_view* line, IoError* error);
  void reserve(size_t capacity);

  // The buffered input is data_[begin_, end_); no line feed in [begin_, scan_).
  // data_ holds capacity_ + kReadablePastEnd bytes.
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t scan_ = 0;
  size_t end_ = 0;
  // monostate: text in memory, all of it already in data_.
  Source source_;
  bool source_at_end_ = false;
};

}  // namespace quorindale
