// Feeds arbitrary bytes to the CoNLL-U reader, as text in memory or, when the
// first byte is odd, as a file (so that gzip input is decoded too): every
// input must end after a bounded number of items, each tree must keep the
// tree invariants, and every error must render, without a crash, a hang or a
// sanitizer report.
//
// When bit 1 of the first byte is set, the next two bytes are string pool
// limits, and the text after them is read once more with a pool of at most
// that many distinct strings of at most that many bytes each, so that both
// refusals are reached: that reader must give exactly the unlimited reader's
// items, or those items up to one refusal, which ends its input.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dump.hpp"
#include "treebank/conllu.hpp"

namespace {

using quorindale::Tree;
using quorindale::conllu::ParseError;
using quorindale::conllu::TreeIterator;

void check_tree(const Tree& tree) {
  const size_t n = tree.words.size();
  size_t children = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& word = tree.words[i];
    if (word.has_head() && word.head >= n) __builtin_trap();
    uint32_t previous = 0;
    bool first = true;
    for (const uint32_t c : word.children_ids(tree)) {
      if (c >= n || tree.words[c].head != i || (!first && c <= previous)) __builtin_trap();
      previous = c;
      first = false;
      ++children;
    }
  }
  size_t with_head = 0;
  for (const auto& word : tree.words)
    with_head += word.has_head();
  if (children != with_head) __builtin_trap();
}

// The dumps of every item, checked as they come.
std::vector<std::string> drain(TreeIterator reader, size_t max_items) {
  std::vector<std::string> items;
  while (auto item = reader.next()) {
    if (items.size() == max_items) __builtin_trap();
    if (item->ok()) {
      check_tree(item->value());
      items.push_back(quorindale::fuzz::dump(item->value()));
    } else {
      const ParseError& error = item->error();
      if (error.kind != ParseError::Kind::LineError && error.kind != ParseError::Kind::IoError) {
        __builtin_trap();
      }
      if (quorindale::conllu::to_string(error).empty()) __builtin_trap();
      items.push_back(quorindale::fuzz::dump(error));
    }
  }
  if (reader.next()) __builtin_trap();
  return items;
}

// The items of a reader whose pool holds at most `max_strings` strings of at
// most `max_string_size` bytes, against those of an unlimited one.
void check_limits(std::string_view text, const std::vector<std::string>& unlimited,
                  uint64_t max_strings, uint64_t max_string_size) {
  const std::vector<std::string> limited =
      drain(TreeIterator::from_string(text, max_strings, max_string_size), text.size() + 2);
  if (limited == unlimited) return;
  const std::string full = "parse IO error: string pool full: more than " +
                           std::to_string(max_strings) + " distinct strings in one input";
  const std::string too_long = "parse IO error: string too long: more than " +
                               std::to_string(max_string_size) + " bytes in one column";
  if (limited.empty() || (limited.back() != full && limited.back() != too_long)) __builtin_trap();
  // The refusal may fall in a sentence that gives no item when read in full.
  if (limited.size() - 1 > unlimited.size() ||
      !std::equal(limited.begin(), limited.end() - 1, unlimited.begin())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if ((data[0] & 2) != 0 && bytes.size() >= 2) {
      const std::string_view text = bytes.substr(2);
      check_limits(text, drain(TreeIterator::from_string(text), text.size() + 2),
                   static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]));
      return 0;
    }
    // Every item consumes at least one line, and a line at least one byte,
    // except the one I/O error that ends the input.
    drain(TreeIterator::from_string(bytes), bytes.size() + 2);
    return 0;
  }
  const int fd = memfd_create("conllu_fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    auto reader = TreeIterator::from_file("/proc/self/fd/" + std::to_string(fd));
    // Deflate expands at most 1032-fold, so a gzip file's text, and with it
    // the number of items, stays within that factor of the file's size.
    if (reader.ok()) drain(std::move(reader).value(), bytes.size() * 1032 + 2);
  }
  close(fd);
  return 0;
}
