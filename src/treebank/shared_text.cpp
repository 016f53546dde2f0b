#include "treebank/shared_text.hpp"

#include <cstring>

namespace quorindale {
namespace {

// The empty text's padding, which no reference owns.
constexpr char kNoText[SharedText::kPadding] = {};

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

}  // namespace quorindale
