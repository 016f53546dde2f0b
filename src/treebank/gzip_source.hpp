// A byte source that decodes the first member of a gzip file (RFC 1952) with
// zlib: the header is parsed here, the deflate data inflated by zlib, and the
// CRC-32 and length of the trailer checked.
//
// Thread safety: none; a GzipSource is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/file_source.hpp"

namespace quorindale {

class GzipSource {
 public:
  // Takes over `file`, whose first bytes `start` have already been read from
  // it, and parses the gzip header at once, reading more of the file when the
  // header needs it. A bad header or a failing read does not fail here: the
  // error is kept and returned by the first read.
  // REQUIRES: `start` begins with the gzip magic bytes 1F 8B.
  static GzipSource open(FileSource file, std::string_view start);

  GzipSource(GzipSource&&) noexcept;
  GzipSource& operator=(GzipSource&&) noexcept;
  ~GzipSource();

  // Decodes at most `capacity` bytes into `out`: the count decoded, or 0 once
  // the first member's trailer has been read and checked (whatever follows it
  // in the file). Bytes decoded before a failure are returned first; the
  // failure comes with the next read, and with every read after it. The
  // decoder's own errors have code 0 and one of the texts "invalid gzip
  // header", "gzip header field too long", "corrupt deflate stream", "corrupt
  // gzip stream does not have a matching checksum", "unexpected end of file".
  Result<size_t, IoError> read(char* out, size_t capacity);

 private:
  struct State;
  explicit GzipSource(std::unique_ptr<State> state);
  // Heap-held because zlib's stream state points back at its z_stream.
  std::unique_ptr<State> state_;
};

}  // namespace quorindale
