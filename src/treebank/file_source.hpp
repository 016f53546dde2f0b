// A file opened for reading, as a byte source of the CoNLL-U reader.
//
// Thread safety: none; a FileSource is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/io_error.hpp"
#include "text/result.hpp"

namespace quorindale {

// Owns one file descriptor and closes it when destroyed.
class FileSource {
 public:
  // Opens `path` read-only. A path with an interior NUL byte fails with "file
  // name contained an unexpected NUL byte". Opening a directory succeeds; its
  // first read fails.
  static Result<FileSource, IoError> open(std::string_view path);

  FileSource(FileSource&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource();

  // Reads at most `capacity` bytes into `out`: the count read, 0 at the end
  // of the file. A read interrupted by a signal is retried.
  Result<size_t, IoError> read(char* out, size_t capacity);

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorindale
