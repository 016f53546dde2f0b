#include "text/io_error.hpp"

#include <string.h>

namespace quorindale {

std::string IoError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_os(int code) {
  // The GNU strerror_r: thread-safe, and returns either `buffer` or a static text.
  char buffer[256];
  return IoError{code, strerror_r(code, buffer, sizeof buffer)};
}

}  // namespace quorindale
