/*
 * Implements FileSource on a descriptor opened without blocking: open() records whether the file
 * is a FIFO or a regular file, read() retries ::read and, when it finds nothing, waits in poll()
 * turns that look at the stop flag, and read_at_hand() returns 0 instead of waiting. Every read
 * first compares the fork generation taken at construction, so a forked child fails with EBADF
 * rather than take bytes at the shared offset.
 */
#include "treebank/file_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "process/fork_generation.hpp"

namespace quorindale {

FileSource::FileSource(int fd, bool fifo, bool regular)
    : fd_(fd), fifo_(fifo), regular_(regular), generation_(fork_generation()) {}

Result<FileSource, IoError> FileSource::open(std::string_view path) {
  // c_str() would cut the name at an interior NUL and open a different path.
  if (path.find('\0') != std::string_view::npos) {
    return unexpected(IoError::own("file name contained an unexpected NUL byte"));
  }
  const std::string zpath(path);
  int fd;
  do {
    // O_NONBLOCK changes nothing for a regular file.
    fd = ::open(zpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_os(errno));
  struct stat status;
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(IoError::from_os(error));
  }
  // A pipe or terminal is neither: read() then takes its first 0 as the end, while may_wait()
  // stays true.
  return FileSource(fd, S_ISFIFO(status.st_mode), S_ISREG(status.st_mode));
}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first so it does not leak; clearing other.fd_ keeps other's
    // destructor from closing the moved one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    fifo_ = other.fifo_;
    regular_ = other.regular_;
    generation_ = other.generation_;
    other.fd_ = -1;
  }
  return *this;
}

// In a child, closing its copy of the descriptor costs the parent nothing.
FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t, IoError> FileSource::read(char* out, size_t capacity,
                                         const std::atomic<bool>* stop) {
  if (inherited_from_parent(generation_)) return unexpected(IoError::from_os(EBADF));
  // Set once poll() has said that the file has bytes or its end: a FIFO that
  // then gives none has seen its writers go.
  bool polled = false;
  for (;;) {
    const ssize_t n = ::read(fd_, out, capacity);
    if (n > 0) return static_cast<size_t>(n);
    // A FIFO without a writer yet gives 0; after poll() reports it readable, a second 0 means its
    // writers have gone. A read of capacity 0 always gives 0, so waiting could not change it.
    if (n == 0 && (!fifo_ || polled || capacity == 0)) return size_t{0};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return unexpected(IoError::from_os(errno));
    const Result<bool, IoError> ready = wait_readable(stop);
    if (!ready.ok()) return unexpected(ready.error());
    if (!*ready) return unexpected(IoError::from_os(ECANCELED));
    polled = true;
  }
}

Result<size_t, IoError> FileSource::read_at_hand(char* out, size_t capacity) {
  if (inherited_from_parent(generation_)) return unexpected(IoError::from_os(EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, out, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    // Nothing at hand now gives 0, the same as the end.
    if (errno == EAGAIN) return size_t{0};
    if (errno != EINTR) return unexpected(IoError::from_os(errno));
  }
}

Result<bool, IoError> FileSource::wait_readable(const std::atomic<bool>* stop) {
  // -1 makes poll() wait without limit; otherwise each turn lasts kWaitTurn.
  const int timeout = stop == nullptr ? -1 : static_cast<int>(kWaitTurn.count());
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    // A timeout (ready == 0) or EINTR loops back to look at the stop flag again.
    if (ready < 0 && errno != EINTR) return unexpected(IoError::from_os(errno));
  }
}

}  // namespace quorindale
