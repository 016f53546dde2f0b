// A CoNLL-U text held in memory once, however many readers read it: one
// immutable block whose references are counted, freed with the last of them.
//
// Invariant: kPadding zero bytes follow the text in its block, so that a
// scanner may load a whole block of bytes that starts inside the text.
//
// Thread safety: a SharedText is a plain value; copies of it may be used and
// dropped on any thread at once, and the bytes never change.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorindale {

class SharedText {
 public:
  static constexpr size_t kPadding = 64;

  // The empty text.
  SharedText();

  // A copy of `text`, the one copy that every copy of the result shares.
  // Throws std::bad_alloc when memory is short.
  static SharedText copy_of(std::string_view text);

  // Valid, with kPadding readable bytes after it, while this SharedText or a
  // copy of it lives.
  std::string_view view() const { return std::string_view(bytes_.get(), size_); }

 private:
  SharedText(std::shared_ptr<const char[]> bytes, size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::shared_ptr<const char[]> bytes_;
  size_t size_;
};

}  // namespace quorindale
