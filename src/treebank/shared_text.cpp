#include "treebank/shared_text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace quorindale {
namespace {

// The empty text's padding, which no reference owns.
constexpr char kNoText[SharedText::kPadding] = {};

// A block of `capacity` bytes of text and the padding after them, grown or
// trimmed from `block` (null: a new one), whose bytes it keeps as far as it
// reaches. Throws std::bad_alloc, and `block` is then unchanged.
char* resize_block(char* block, size_t capacity) {
  if (capacity > std::numeric_limits<size_t>::max() - SharedText::kPadding) throw std::bad_alloc();
  void* resized = std::realloc(block, capacity + SharedText::kPadding);
  if (resized == nullptr) throw std::bad_alloc();
  return static_cast<char*>(resized);
}

}  // namespace

// Aliases no block: copies of the empty text count no references.
SharedText::SharedText()
    : SharedText(std::shared_ptr<const char[]>(std::shared_ptr<const char[]>(), kNoText), 0) {}

SharedText SharedText::copy_of(std::string_view text) {
  std::shared_ptr<char[]> bytes = std::make_shared_for_overwrite<char[]>(text.size() + kPadding);
  std::memcpy(bytes.get(), text.data(), text.size());
  std::memset(bytes.get() + text.size(), 0, kPadding);
  return SharedText(std::move(bytes), text.size());
}

SharedTextWriter::SharedTextWriter(size_t capacity)
    : block_(resize_block(nullptr, capacity)), capacity_(capacity) {}

void SharedTextWriter::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  char* grown = resize_block(block_.get(), capacity);
  block_.release();  // realloc freed it, or grew it into `grown`
  block_.reset(grown);
  capacity_ = capacity;
}

void SharedTextWriter::append(std::string_view piece) {
  if (piece.size() > capacity_ - size_) {
    const size_t needed = size_ + piece.size();
    reserve(std::max(needed, capacity_ + capacity_ / 8));
  }
  std::memcpy(block_.get() + size_, piece.data(), piece.size());
  size_ += piece.size();
}

SharedText SharedTextWriter::finish() {
  char* trimmed = resize_block(block_.get(), size_);
  block_.release();  // realloc freed it, or trimmed it into `trimmed`
  std::memset(trimmed + size_, 0, SharedText::kPadding);
  const size_t size = std::exchange(size_, 0);
  capacity_ = 0;
  // The shared_ptr frees the block itself if it cannot count its references.
  return SharedText(std::shared_ptr<const char[]>(trimmed, Free()), size);
}

}  // namespace quorindale
