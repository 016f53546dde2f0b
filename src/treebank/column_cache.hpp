// A direct-mapped cache from the bytes of a FEATS or MISC column to the pairs
// the reader made of it. Most columns repeat, and a repeated one then costs one
// lookup instead of a scan and two interning calls per pair.
//
// Using cached pairs is exact: a column is stored only after all its pieces
// were interned, so taking its pairs again issues no Sym, just as parsing it
// again would not (see BytestringPool).
//
// Storage is fixed when the cache is made: a lookup or a store never
// allocates. A column that does not fit an entry is simply not cached.
//
// Thread safety: none; part of one reader.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "treebank/tree.hpp"

namespace quorindale {

class ColumnCache {
 public:
  static constexpr size_t kMaxBytes = 192;
  static constexpr size_t kMaxPairs = 16;

  // Every entry is written here, before any lookup reads it. Zeroed pages
  // that a lookup reads first (calloc's) are mapped to the shared zero page,
  // and each later store then replaces one, which makes the kernel flush that
  // address on every core running this process: with readers on several
  // threads that costs more than writing the whole cache once.
  ColumnCache() : entries_(new Entry[kEntries]()) {}

  // The pairs cached for `column`, or none.
  // REQUIRES: 16 bytes are readable from column.data() + column.size().
  std::optional<std::span<const SymPair>> find(std::string_view column) const {
    if (column.empty() || column.size() > kMaxBytes) return std::nullopt;
    const Entry& e = entries_[index_of(column)];
    if (e.size != column.size() || !same_bytes(e.bytes, column)) return std::nullopt;
    return std::span<const SymPair>(e.pairs, e.pair_count);
  }

  // Remembers `pairs` for `column`, in place of what its entry held.
  // REQUIRES: as for find.
  void store(std::string_view column, std::span<const SymPair> pairs) {
    if (column.empty() || column.size() > kMaxBytes || pairs.size() > kMaxPairs) return;
    Entry& e = entries_[index_of(column)];
    e.size = static_cast<uint32_t>(column.size());
    e.pair_count = static_cast<uint32_t>(pairs.size());
    std::memcpy(e.bytes, column.data(), column.size());
    std::copy(pairs.begin(), pairs.end(), e.pairs);
  }

 private:
  static constexpr int kEntryBits = 11;
  static constexpr size_t kEntries = size_t{1} << kEntryBits;

  // size == 0 marks an empty entry: an empty column is never valid, so never
  // cached.
  struct Entry {
    uint32_t size;
    uint32_t pair_count;
    char bytes[kMaxBytes];
    SymPair pairs[kMaxPairs];
  };

  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }

  // Only spreads columns over the entries (find compares the bytes), but
  // every byte counts: columns often differ in one value in the middle. Up to
  // 32 bytes (most columns) take four loads that cover every byte and four
  // independent multiplications; longer ones a loop.
  static size_t index_of(std::string_view column) {
    const char* p = column.data();
    const size_t n = column.size();
    uint64_t h;
    if (n <= 32) {
      const uint64_t a = n >= 8 ? load64(p) : load64(p) & ((uint64_t{1} << (8 * n)) - 1);
      const uint64_t b = n >= 16 ? load64(p + 8) : 0;
      const uint64_t c = n >= 16 ? load64(p + n - 16) : 0;
      const uint64_t d = n >= 8 ? load64(p + n - 8) : 0;
      h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xE7037ED1A0B428DBull) ^ (c * 0x8EBC6AF09C88C6E3ull) ^
          (d * 0xC2B2AE3D27D4EB4Full) ^ n;
    } else {
      h = n;
      size_t i = 0;
      for (; i + 8 <= n; i += 8)
        h = (h ^ load64(p + i)) * 0x9E3779B97F4A7C15ull;
      h ^= load64(p + n - 8);
    }
    // The high bits of a product depend on all bits of its factors.
    return static_cast<size_t>(((h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull) >> (64 - kEntryBits));
  }

  // REQUIRES: stored holds kMaxBytes bytes; n = column.size() <= kMaxBytes.
  static bool same_bytes(const char* stored, std::string_view column) {
    const size_t n = column.size();
    for (size_t i = 0; i < n; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column.data() + i));
      uint32_t differ = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFF;
      if (n - i < 16) differ &= (1u << (n - i)) - 1;
      if (differ != 0) return false;
    }
    return true;
  }

  std::unique_ptr<Entry[]> entries_;
};

}  // namespace quorindale
