// A byte source that decodes a gzip file ahead of its reader: a GzipDecoder
// runs on a thread of the source's own and fills a few chunks of decoded text,
// which read() hands out in order. Inflating then costs the reader's thread
// only the copy of its text. When no thread can be started, or the thread
// cannot claim its thread-local storage (text/thread_storage.hpp), the source
// decodes on the reader's thread instead, with the same results.
//
// Thread safety: read() is called by one thread at a time, but the source may
// be moved to another thread between uses. The source owns its thread:
// destroying the source stops the thread within one chunk's decoding and joins
// it, so the thread never outlives the source or the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/file_source.hpp"
#include "treebank/gzip_decoder.hpp"
#include "treebank/inflater.hpp"

namespace quorindale {

class GzipSource {
 public:
  // Decoded text is handed over in chunks of this size, at most kChunks of
  // them decoded ahead of the reader: 2 MiB, some 5 ms of reading, so that
  // the reader rides out the thread's waits for a core on a busy machine.
  static constexpr size_t kChunkSize = 256 * 1024;
  static constexpr size_t kChunks = 8;

  // Takes over `file` as GzipDecoder::open does, parsing the first header at
  // once, then starts decoding ahead.
  // REQUIRES: `start` begins with the gzip magic bytes 1F 8B.
  static GzipSource open(FileSource file, std::string_view start,
                         InflateEngine engine = inflate_engines()[0]);

  GzipSource(GzipSource&&) noexcept;
  GzipSource& operator=(GzipSource&&) noexcept;
  // Stops and joins the thread.
  ~GzipSource();

  // As GzipDecoder::read: at most `capacity` decoded bytes into `out`, 0 at
  // the end, and a failure, with its exact text, once the bytes decoded before
  // it have all been read; then that failure again at every later read.
  Result<size_t, IoError> read(char* out, size_t capacity);

 private:
  struct State;
  explicit GzipSource(std::unique_ptr<State> state);
  // Heap-held: the thread works on it while the source moves.
  std::unique_ptr<State> state_;
};

}  // namespace quorindale
