// Interned byte strings (Sym, BytestringPool) and two byte-slice helpers of
// the CoNLL-U reader (bs_atoi, bs_split_once).
//
// Columns are byte strings throughout: nothing here requires or checks UTF-8.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorindale {

// Handle of one interned byte string. Value n names the n-th distinct string
// interned into its pool, counting from 1 without gaps; 0 never names a string.
// A Sym means something only together with the pool that issued it.
struct Sym {
  uint32_t id = 0;

  friend bool operator==(Sym, Sym) = default;
};

// The append-only interner behind a BytestringPool.
//
// Thread safety: one thread at a time may intern (the pool's writer, the reader
// that owns the pool). Any number of other threads may resolve, compare, find
// and ask for the size concurrently with it, without external locking:
// - interned strings and their entries never move or change, so resolve and
//   compare_bytes read them without a lock; a thread may only pass a Sym that
//   reached it through a hand-over that happened after the interning (a Tree
//   received from a channel, say), which publishes the entry;
// - the hash table changes only under `mutex_`, which `find` also takes, while
//   the writer's own lookups read it without the lock (only the writer writes).
class ByteInterner {
 public:
  static constexpr uint64_t kMaxStrings = 0xFFFFFFFFu;

  ByteInterner(size_t capacity, uint64_t max_strings);
  ~ByteInterner();
  ByteInterner(const ByteInterner&) = delete;
  ByteInterner& operator=(const ByteInterner&) = delete;

  // Writer only. The Sym of `bytes`, newly issued when the string is new;
  // none when the string is new and the interner already holds max_strings.
  std::optional<Sym> get_or_intern(std::string_view bytes) {
    const uint64_t hash = hash_bytes(bytes);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot slot = table_[i];
      if (slot.sym == 0) return intern_new(bytes, tag, i);
      if (slot.tag == tag && resolve(Sym{slot.sym}) == bytes) return Sym{slot.sym};
    }
  }

  // Any thread. REQUIRES: `sym` was issued by this interner and reached the
  // calling thread through a hand-over (see the class comment).
  // The view stays valid while the interner lives.
  std::string_view resolve(Sym sym) const {
    const Entry& e = entry(sym.id - 1);
    return {e.data, e.size};
  }

  // Any thread, same requirement as resolve. Exact byte equality.
  bool compare_bytes(Sym sym, std::string_view bytes) const { return resolve(sym) == bytes; }

  // Any thread. The Sym of `bytes` if it has been interned, without interning.
  std::optional<Sym> find(std::string_view bytes) const;

  // Any thread. The number of strings interned so far, which is also the
  // largest Sym issued.
  uint32_t size() const { return size_.load(std::memory_order_acquire); }

  // Deterministic, unseeded hash of a byte string.
  static uint64_t hash_bytes(std::string_view bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n > 8) {
      h = mix(h ^ load64(p));
      p += 8;
      n -= 8;
    }
    uint64_t tail;
    if (n >= 4) {
      tail = load32(p) | (uint64_t{load32(p + n - 4)} << 32);
    } else if (n > 0) {
      tail = uint64_t{p[0]} | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
    } else {
      tail = 0;
    }
    return mix(h ^ tail ^ 0xA0761D6478BD642Full);
  }

 private:
  struct Entry {
    const char* data;
    uint32_t size;
  };
  // sym == 0 marks an empty slot; tag is the high half of the hash.
  struct Slot {
    uint32_t tag;
    uint32_t sym;
  };

  // Entries live in segments that never move: segment 0 holds the first
  // kFirstSegment entries, segment k >= 1 the next kFirstSegment << (k - 1).
  static constexpr uint32_t kFirstSegmentBits = 13;
  static constexpr uint64_t kFirstSegment = uint64_t{1} << kFirstSegmentBits;
  static constexpr size_t kSegments = 33 - kFirstSegmentBits;

  static uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint64_t mix(uint64_t x) {
    __uint128_t m = static_cast<__uint128_t>(x) * 0xE7037ED1A0B428DBull;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }

  const Entry& entry(uint64_t index) const {
    if (index < kFirstSegment) return segments_[0][index];
    const int k = std::bit_width(index >> kFirstSegmentBits);
    return segments_[k][index - (kFirstSegment << (k - 1))];
  }

  // Out of line: the string is new. `slot` is the empty slot that ended the probe.
  std::optional<Sym> intern_new(std::string_view bytes, uint32_t tag, size_t slot);
  const char* store_bytes(std::string_view bytes);
  void grow_table();

  const uint64_t max_strings_;
  std::atomic<uint32_t> size_{0};

  // Written by the writer only; see the class comment.
  std::array<Entry*, kSegments> segments_{};
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_pos_ = nullptr;
  size_t chunk_left_ = 0;

  // Changes only under mutex_ (by the writer); read by the writer without it.
  mutable std::mutex mutex_;
  Slot* table_ = nullptr;
  size_t mask_ = 0;
};

// A shared, reference-counted handle to one ByteInterner. Copying the handle
// shares the interner; the interner is freed with the last handle. The
// handle's count is atomic, so handles may be copied and dropped on any thread.
// Thread rules are those of ByteInterner.
class BytestringPool {
 public:
  static constexpr size_t kInitialCapacity = 5000;

  // A new, empty pool with room for kInitialCapacity strings.
  BytestringPool() : BytestringPool(ByteInterner::kMaxStrings) {}
  // A new, empty pool that holds at most `max_strings` strings (at most
  // ByteInterner::kMaxStrings); lets tests reach the full state.
  explicit BytestringPool(uint64_t max_strings);

  std::optional<Sym> get_or_intern(std::string_view bytes) {
    return interner_->get_or_intern(bytes);
  }
  std::string_view resolve(Sym sym) const { return interner_->resolve(sym); }
  bool compare_bytes(Sym sym, std::string_view bytes) const {
    return interner_->compare_bytes(sym, bytes);
  }
  std::optional<Sym> find(std::string_view bytes) const { return interner_->find(bytes); }
  uint32_t size() const { return interner_->size(); }

  // Identifies the interner: equal exactly when two handles share one.
  // Never reused while the process lives, unlike an address.
  uint64_t uid() const { return uid_; }

  friend bool operator==(const BytestringPool& a, const BytestringPool& b) {
    return a.uid_ == b.uid_;
  }

 private:
  std::shared_ptr<ByteInterner> interner_;
  uint64_t uid_;
};

// Decimal digits to an unsigned 64-bit number. The empty string gives 0;
// leading zeros are allowed; a sign, white space, any other byte or a value
// above 2^64 - 1 gives none.
std::optional<uint64_t> bs_atoi(std::string_view bytes);

// Splits at the first `delim`: (before, after), neither holding that delim.
// None when `delim` does not occur.
std::optional<std::pair<std::string_view, std::string_view>> bs_split_once(std::string_view bytes,
                                                                           char delim);

}  // namespace quorindale
