// A file opened for reading, as a byte source of the CoNLL-U reader: a
// regular file, or one whose bytes come when a writer sends them (a FIFO, a
// pipe, a terminal).
//
// The descriptor is opened without blocking, so that opening a FIFO never
// waits for its writer; the waits happen in read(), in turns that look at the
// caller's stop flag. A FIFO's read end gives "no bytes" both before its first
// writer has come and after its last has gone: only poll() tells the two
// apart, so a read of a FIFO that finds nothing asks poll() which it is.
//
// A child forked while a source is open shares its file description, and with
// it the file offset, with the parent: a read in the child would take bytes
// from the parent's stream. The source records the fork generation when
// opened, and in another generation reads nothing.
//
// Thread safety: none; a FileSource is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/io_error.hpp"
#include "text/result.hpp"

namespace quorindale {

// Owns one file descriptor and closes it when destroyed.
class FileSource {
 public:
  // How long a read that waits for bytes goes without looking at its stop
  // flag.
  static constexpr std::chrono::milliseconds kWaitTurn{50};

  // Opens `path` read-only, without waiting for a FIFO's writer. A path with
  // an interior NUL byte fails with "file name contained an unexpected NUL
  // byte". Opening a directory succeeds; its first read fails.
  static Result<FileSource, IoError> open(std::string_view path);

  FileSource(FileSource&& other) noexcept
      : fd_(other.fd_),
        fifo_(other.fifo_),
        regular_(other.regular_),
        generation_(other.generation_) {
    other.fd_ = -1;
  }
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource();

  // Reads at most `capacity` bytes into `out`: the count read, 0 at the end
  // of the file. A read interrupted by a signal is retried. When the file has
  // no bytes yet, the read waits for them, or for the end: for a FIFO, the
  // end comes once a writer has come and every writer has gone. While it
  // waits it looks at `stop`, when given, every kWaitTurn, and fails with
  // ECANCELED once it is set; without `stop` it waits as long as it takes.
  // In a child forked since the source was opened, it fails with EBADF at
  // once and leaves the file's offset to the parent.
  // REQUIRES: `stop`, when given, outlives the call.
  Result<size_t, IoError> read(char* out, size_t capacity, const std::atomic<bool>* stop = nullptr);

  // As read(), but takes only the bytes the file has at hand and never
  // waits: 0 when it has none now, which may also be its end (only read()
  // tells the two apart). For a caller that holds bytes of its own to hand
  // on, which a writer may be waiting for before it sends more.
  Result<size_t, IoError> read_at_hand(char* out, size_t capacity);

  // Whether a read may ever wait for the file's bytes: false for a regular
  // file, whose bytes are all there.
  bool may_wait() const { return !regular_; }

 private:
  FileSource(int fd, bool fifo, bool regular);
  // Waits until the file has bytes or its end to give: false when `stop` was
  // set first.
  Result<bool, IoError> wait_readable(const std::atomic<bool>* stop);

  int fd_;
  bool fifo_;
  bool regular_;
  uint64_t generation_;
};

}  // namespace quorindale
