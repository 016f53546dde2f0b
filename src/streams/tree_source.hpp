// Where a treebank's sentences come from: one CoNLL-U text, or a list of
// CoNLL-U files. A plain value that does no I/O. Copies share the text, which
// never changes, and copy the paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "treebank/shared_text.hpp"

namespace quorindale {

struct TreeSource {
  enum class Kind : uint8_t { String, Files };
  Kind kind = Kind::String;
  SharedText text;                 // String: the whole CoNLL-U text
  std::vector<std::string> paths;  // Files: paths exactly as the caller wrote them, in order;
                                   // empty lists and repeated paths are allowed
};

}  // namespace quorindale
