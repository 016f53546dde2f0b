// A CoNLL-U text held in memory once, however many readers read it: one
// immutable block whose references are counted, freed with the last of them.
// A SharedTextWriter fills such a block when the text's size is known only
// once it is written.
//
// Invariant: kPadding zero bytes follow the text in its block, so that a
// scanner may load a whole block of bytes that starts inside the text.
//
// Thread safety: a SharedText is a plain value; copies of it may be used and
// dropped on any thread at once, and the bytes never change. A
// SharedTextWriter is NOT thread-safe: one thread writes it.
#pragma once

#include <cstddef>
#include <cstdlib>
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
  friend class SharedTextWriter;

  SharedText(std::shared_ptr<const char[]> bytes, size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::shared_ptr<const char[]> bytes_;
  size_t size_;
};

// Appends pieces of a text to one block that grows in place, with realloc:
// the C library grows a large block by remapping its pages, without a second
// copy of the text, and pages reserved but never written cost no memory.
class SharedTextWriter {
 public:
  // An empty text with room for `capacity` bytes. Throws std::bad_alloc.
  explicit SharedTextWriter(size_t capacity);
  SharedTextWriter(const SharedTextWriter&) = delete;
  SharedTextWriter& operator=(const SharedTextWriter&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Grows the room to `capacity` bytes when it is less. Throws
  // std::bad_alloc, and the text written stays.
  void reserve(size_t capacity);

  // Appends `piece`, growing the room when it does not fit, by an eighth at
  // least, so that appending n bytes in any pieces grows it O(log n) times.
  // Throws std::bad_alloc, and the text written before stays.
  void append(std::string_view piece);

  // The text written, trimmed to its size and padding, as a SharedText; the
  // writer is left empty, with no room. Throws std::bad_alloc (the text is
  // then lost).
  SharedText finish();

 private:
  struct Free {
    void operator()(char* block) const { std::free(block); }
  };

  std::unique_ptr<char, Free> block_;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes of text the block has room for, before its padding
};

}  // namespace quorindale
