#include "treebank/file_source.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace quorindale {

Result<FileSource, IoError> FileSource::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return unexpected(IoError::own("file name contained an unexpected NUL byte"));
  }
  const std::string zpath(path);
  int fd;
  do {
    fd = ::open(zpath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_os(errno));
  return FileSource(fd);
}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t, IoError> FileSource::read(char* out, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(IoError::from_os(errno));
  }
}

}  // namespace quorindale
