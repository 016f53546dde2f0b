// An I/O error: one the operating system reported, or one of our own (a
// damaged gzip file, a full string pool). A plain value, safe to copy and to
// hand between threads.
#pragma once

#include <string>

namespace quorindale {

struct IoError {
  // errno for an operating-system error; 0 for one of our own, except that
  // a stream's own out-of-memory errors (memory that ran out, or a bound on
  // what it may hold) carry ENOMEM with a text of their own.
  int code = 0;
  // Operating-system errors: strerror(code). Our own: the fixed text.
  std::string message;

  // Operating-system errors: message + " (os error " + code + ")"; our own:
  // message alone.
  std::string text() const;

  // The error for errno value `code`, with the system's text for it.
  static IoError from_os(int code);
  // One of our own errors, with its fixed text.
  static IoError own(std::string message) { return IoError{0, std::move(message)}; }
};

}  // namespace quorindale
