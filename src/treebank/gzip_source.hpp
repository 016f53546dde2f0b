// A byte source that decodes a gzip file ahead of its reader: a GzipDecoder
// runs on a thread of the source's own and fills a few chunks of decoded text,
// which read() hands out in order. Inflating then costs the reader's thread
// only the copy of its text. A chunk is handed over as soon as the decoder
// returns it, which it does, full or not, once the file has no more bytes at
// hand: the text that a pipe's writer has sent reaches the reader while the
// writer waits for it. When no thread can be started, or the thread
// cannot claim its thread-local storage (process/thread_storage.hpp), the source
// decodes on the reader's thread instead, with the same results.
//
// Thread safety: read() is called by one thread at a time, but the source may
// be moved to another thread between uses. The source owns its thread:
// destroying the source stops the thread within one chunk's decoding, or
// within FileSource::kWaitTurn when it waits for the file's bytes, and joins
// it, so the thread never outlives the source or the file.
//
// Fork: a child forked while the source is open has no such thread, and may
// have been forked while the thread held the source's lock. There the source
// reads nothing, and destroying it joins nothing, takes no lock and leaves
// its state, its thread's handle and its file where they are: they are the
// parent's, and the child leaks them.
#pragma once

#include <atomic>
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
  // once (its reads look at `stop`), then starts decoding ahead.
  // REQUIRES: `start` begins with the gzip magic bytes 1F 8B.
  static GzipSource open(FileSource file, std::string_view start,
                         InflateEngine engine = inflate_engines()[0],
                         const std::atomic<bool>* stop = nullptr);

  GzipSource(GzipSource&&) noexcept;
  GzipSource& operator=(GzipSource&&) noexcept;
  // Stops and joins the thread; in a child, leaks the source (see above).
  ~GzipSource();

  // As GzipDecoder::read: at most `capacity` decoded bytes into `out`, 0 at
  // the end, and a failure, with its exact text, once the bytes decoded before
  // it have all been read; then that failure again at every later read.
  // While it waits for the thread, it looks at `stop`, when given, every
  // FileSource::kWaitTurn, and fails with ECANCELED once it is set. In a child
  // forked since the source was opened, it fails with EBADF at once.
  // REQUIRES: `stop`, when given, outlives the call.
  Result<size_t, IoError> read(char* out, size_t capacity, const std::atomic<bool>* stop = nullptr);

  // As read(), but never waits, for the thread or the file: 0 also when no
  // decoded text is at hand, which only read() tells from the end.
  Result<size_t, IoError> read_at_hand(char* out, size_t capacity);

 private:
  struct State;
  // Deletes the state, or leaks it in a child.
  struct Drop {
    void operator()(State* state) const noexcept;
  };
  explicit GzipSource(std::unique_ptr<State, Drop> state);
  Result<size_t, IoError> take(char* out, size_t capacity, const std::atomic<bool>* stop,
                               bool may_wait);
  // Heap-held: the thread works on it while the source moves.
  std::unique_ptr<State, Drop> state_;
};

}  // namespace quorindale
