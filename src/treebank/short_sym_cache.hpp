// A small direct-mapped cache in front of a BytestringPool for strings of up to
// 8 bytes: part-of-speech tags, relations, feature names and values. The
// pool's own table is large and cold; this one stays in the core's cache, and
// a hit costs one load and one comparison. (Word forms and lemmas are too many
// and too varied in length for it: they go to the pool directly.)
//
// A cached Sym stays right forever: the pool is append-only, so the string it
// names never changes, and looking a known string up issues no Sym.
//
// Storage is fixed when the cache is made; lookups never allocate.
// Thread safety: none; part of one reader, used by the pool's writer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "text/bytes.hpp"

namespace quorindale {

class ShortSymCache {
 public:
  static constexpr size_t kMaxBytes = 8;

  explicit ShortSymCache(BytestringPool pool)
      : pool_(std::move(pool)), entries_(new Entry[kEntries]()) {}

  // BytestringPool::get_or_intern_padded, through the cache.
  // REQUIRES: as for BytestringPool::get_or_intern_padded.
  [[gnu::always_inline]] std::optional<Sym> get_or_intern_padded(std::string_view bytes) {
    const size_t n = bytes.size();
    if (n > kMaxBytes) return pool_.get_or_intern_padded(bytes);
    uint64_t word;
    std::memcpy(&word, bytes.data(), 8);
    // Zero-padded, so that equal strings give equal words; the size tells
    // "a" from "a\0".
    word &= n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    Entry& e = entries_[((word ^ n) * 0x9E3779B97F4A7C15ull) >> (64 - kEntryBits)];
    if (e.word == word && e.size == n && e.sym != 0) return Sym{e.sym};
    const std::optional<Sym> sym = pool_.get_or_intern_padded(bytes);
    if (sym) e = Entry{word, static_cast<uint32_t>(n), sym->id};
    return sym;
  }

 private:
  static constexpr int kEntryBits = 12;
  static constexpr size_t kEntries = size_t{1} << kEntryBits;

  // sym == 0 marks an empty entry.
  struct Entry {
    uint64_t word;
    uint32_t size;
    uint32_t sym;
  };
  BytestringPool pool_;
  // Written whole when made, for the reason given in column_cache.hpp.
  std::unique_ptr<Entry[]> entries_;
};

}  // namespace quorindale
