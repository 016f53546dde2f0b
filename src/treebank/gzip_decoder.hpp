// Decodes a gzip file (RFC 1952) on the calling thread: every member of it, one
// after the other, as one text. The headers are parsed here and the deflate
// data inflated, and each trailer checked, by an Inflater. Zero bytes between
// or after members are padding; any other bytes after a member must begin
// another member, with the same header rules.
//
// Thread safety: none; a GzipDecoder is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/file_source.hpp"
#include "treebank/inflater.hpp"

namespace quorindale {

class GzipDecoder {
 public:
  // The compressed bytes are read from the file this many at a time.
  static constexpr size_t kInputSize = 128 * 1024;

  // Takes over `file`, whose first bytes `start` have already been read from
  // it, and parses the first member's header at once, reading more of the file
  // when the header needs it; those reads look at `stop` as FileSource::read
  // does. A bad header or a failing read does not fail here: the error is
  // kept and returned by the first read.
  // REQUIRES: `start` begins with the gzip magic bytes 1F 8B.
  static GzipDecoder open(FileSource file, std::string_view start,
                          InflateEngine engine = inflate_engines()[0],
                          const std::atomic<bool>* stop = nullptr);

  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  ~GzipDecoder();

  // Decodes at most `capacity` bytes into `out`: the count decoded, or 0 once
  // the last member's trailer has been read and checked and only padding, if
  // anything, follows. It waits for the file's bytes only while it has
  // decoded none: once it has some, it returns them as soon as the bytes the
  // file has at hand are used up, even in the middle of a member or of a
  // header, since a pipe's writer may wait for the trees in them before it
  // sends more. Bytes decoded before a failure are returned first; the
  // failure comes with the next read, and with every read after it. The
  // decoder's own errors have code 0 and one of the texts "invalid gzip
  // header", "gzip header field too long", "corrupt deflate stream", "corrupt
  // gzip stream does not have a matching checksum", "unexpected end of file",
  // "out of memory". Its reads from the file look at `stop` as
  // FileSource::read does, and fail as that does when it is set.
  Result<size_t, IoError> read(char* out, size_t capacity, const std::atomic<bool>* stop = nullptr);

  // As read(), but never waits for the file: 0 also when the file has no
  // bytes at hand to decode, which only read() tells from the end.
  Result<size_t, IoError> read_at_hand(char* out, size_t capacity);

 private:
  struct State;
  explicit GzipDecoder(std::unique_ptr<State> state);
  Result<size_t, IoError> decode(char* out, size_t capacity, const std::atomic<bool>* stop,
                                 bool may_wait);
  std::unique_ptr<State> state_;
};

}  // namespace quorindale
