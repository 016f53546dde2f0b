// Interned byte strings (Sym, BytestringPool) and two byte-slice helpers of
// the CoNLL-U reader (bs_atoi, bs_split_once).
//
// Columns are byte strings throughout: nothing here requires or checks UTF-8.
#pragma once

#include <emmintrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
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
//   `find` never waits long for the lock: in a child forked while the writer
//   held it, no thread will ever release it.
class ByteInterner {
 public:
  static constexpr uint64_t kMaxStrings = 0xFFFFFFFFu;
  // The longest string an interner takes, in bytes: a table slot keeps the
  // size in 32 bits, so that a slot fills half a cache line.
  static constexpr uint64_t kMaxStringSize = 0xFFFFFFFFu;

  // `max_strings` and `max_string_size` are clamped to kMaxStrings and
  // kMaxStringSize.
  ByteInterner(size_t capacity, uint64_t max_strings, uint64_t max_string_size);
  ~ByteInterner();
  ByteInterner(const ByteInterner&) = delete;
  ByteInterner& operator=(const ByteInterner&) = delete;

  // Writer only. The Sym of `bytes`, newly issued when the string is new.
  // None when the string is new and the interner already holds max_strings
  // strings, or else when it is longer than max_string_size bytes: then
  // size() < max_strings() tells the second refusal from the first.
  std::optional<Sym> get_or_intern(std::string_view bytes) {
    return lookup_or_intern(bytes, key_of(bytes));
  }

  // As get_or_intern, faster, for a caller whose bytes sit in a larger buffer.
  // REQUIRES: the 16 bytes from bytes.data() are readable, even when `bytes`
  // is shorter (the CoNLL-U line buffer guarantees this for its columns).
  [[gnu::always_inline]] std::optional<Sym> get_or_intern_padded(std::string_view bytes) {
    return lookup_or_intern(bytes, key_of_padded(bytes));
  }

  // A string's first 16 bytes, zero-padded, and its deterministic, unseeded
  // hash. A short string (nearly every column) hashes with two independent
  // multiplications and is confirmed by one 16-byte comparison.
  struct Key {
    __m128i head;
    uint64_t hash;
  };

  // get_or_intern_padded in two steps, so that the wait for the table's memory
  // overlaps other work: prepare_padded computes the key and starts loading
  // its slot, get_or_intern(prepared) then looks up as get_or_intern_padded.
  // Strings may be interned in between.
  struct Prepared {
    std::string_view bytes;
    Key key;
  };
  // Writer only. REQUIRES: as for get_or_intern_padded.
  [[gnu::always_inline]] Prepared prepare_padded(std::string_view bytes) const {
    const Key key = key_of_padded(bytes);
    __builtin_prefetch(&table_[key.hash & mask_]);
    return {bytes, key};
  }
  // Writer only.
  [[gnu::always_inline]] std::optional<Sym> get_or_intern(const Prepared& prepared) {
    return lookup_or_intern(prepared.bytes, prepared.key);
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

  // Any thread. The most strings this interner will hold.
  uint64_t max_strings() const { return max_strings_; }
  // Any thread. The longest string, in bytes, this interner will take.
  uint64_t max_string_size() const { return max_string_size_; }

 private:
  struct Entry {
    const char* data;
    size_t size;
  };

  // One slot of the open-addressing table; sym == 0 marks an empty one.
  // Holding the string's size and first bytes lets a lookup confirm a short
  // string without touching the stored bytes: one cache line per probe. The
  // size fits 32 bits because no string longer than kMaxStringSize is stored.
  struct alignas(32) Slot {
    uint32_t sym;
    uint32_t size;
    const char* bytes;
    __m128i head;
  };
  // Growing either would cost lookup speed or memory for nothing.
  static_assert(sizeof(Slot) == 32 && sizeof(Entry) == 16);

  // Entries live in segments that never move: segment 0 holds the first
  // kFirstSegment entries, segment k >= 1 the next kFirstSegment << (k - 1).
  static constexpr uint32_t kFirstSegmentBits = 13;
  static constexpr uint64_t kFirstSegment = uint64_t{1} << kFirstSegmentBits;
  static constexpr size_t kSegments = 33 - kFirstSegmentBits;

  // Odd constants: a product with one never collapses to zero for all inputs.
  static constexpr uint64_t kMulA = 0xE7037ED1A0B428DBull;
  static constexpr uint64_t kMulB = 0x8EBC6AF09C88C6E3ull;

  static uint64_t mix(uint64_t x, uint64_t y) {
    const __uint128_t m = static_cast<__uint128_t>(x) * y;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  static uint64_t hash_long(const char* p, size_t n);

  // The key of `bytes` given its first 16 bytes, already zero-padded when
  // the string is shorter.
  [[gnu::always_inline]] static Key key_from_head(std::string_view bytes, __m128i head) {
    if (bytes.size() > 16) return {head, hash_long(bytes.data(), bytes.size())};
    const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(head));
    const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(head, head)));
    return {head, mix(low ^ 0x9E3779B97F4A7C15ull, kMulA) ^ mix(high ^ bytes.size(), kMulB)};
  }
  static Key key_of(std::string_view bytes) {
    alignas(16) char head[16] = {};
    // An empty view may have no data pointer at all.
    if (!bytes.empty()) std::memcpy(head, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
    return key_from_head(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(head)));
  }
  [[gnu::always_inline]] static Key key_of_padded(std::string_view bytes) {
    // Lane i is kept when i < size.
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const char limit = static_cast<char>(bytes.size() < 16 ? bytes.size() : 16);
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(limit), lanes);
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
    return key_from_head(bytes, _mm_and_si128(head, keep));
  }

  [[gnu::always_inline]] static bool slot_matches(const Slot& slot, std::string_view bytes,
                                                  const Key& key) {
    if (slot.size != bytes.size()) return false;
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(slot.head, key.head)) != 0xFFFF) return false;
    if (bytes.size() <= 16) return true;
    // Up to 32 bytes, the last 16 cover the rest without a call of memcmp.
    if (bytes.size() <= 32) return same_last16(slot.bytes, bytes);
    return std::memcmp(slot.bytes + 16, bytes.data() + 16, bytes.size() - 16) == 0;
  }

  // REQUIRES: `stored` holds bytes.size() >= 16 bytes.
  [[gnu::always_inline]] static bool same_last16(const char* stored, std::string_view bytes) {
    const size_t from = bytes.size() - 16;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + from));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF;
  }

  [[gnu::always_inline]] std::optional<Sym> lookup_or_intern(std::string_view bytes,
                                                             const Key& key) {
    for (size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = table_[i];
      if (slot.sym == 0) return intern_new(bytes, key, i);
      if (slot_matches(slot, bytes, key)) return Sym{slot.sym};
    }
  }

  const Entry& entry(uint64_t index) const {
    if (index < kFirstSegment) return segments_[0][index];
    const int k = std::bit_width(index >> kFirstSegmentBits);
    return segments_[k][index - (kFirstSegment << (k - 1))];
  }

  // find without the table or its lock: the entries interned so far, one by
  // one. For when the lock cannot be had (see find).
  std::optional<Sym> find_in_entries(std::string_view bytes) const;
  static constexpr int kLockTries = 100;

  // Out of line: the string is new. `slot` is the empty slot that ended the probe.
  std::optional<Sym> intern_new(std::string_view bytes, const Key& key, size_t slot);
  const char* store_bytes(std::string_view bytes);
  void grow_table();

  const uint64_t max_strings_;
  const uint64_t max_string_size_;
  std::atomic<uint32_t> size_{0};

  // Written by the writer only; see the class comment.
  std::array<Entry*, kSegments> segments_{};
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_pos_ = nullptr;
  size_t chunk_left_ = 0;

  // The table's memory comes from new_table.
  struct FreeTable {
    void operator()(Slot* table) const { std::free(table); }
  };
  using Table = std::unique_ptr<Slot[], FreeTable>;
  // A zeroed table of `slots` slots (a power of two, at least 16).
  static Table new_table(size_t slots);

  // Changes only under mutex_ (by the writer); read by the writer without it.
  mutable std::mutex mutex_;
  Table table_;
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
  // ByteInterner::kMaxStrings) of at most `max_string_size` bytes each (at
  // most ByteInterner::kMaxStringSize); lets tests reach both refusals.
  explicit BytestringPool(uint64_t max_strings,
                          uint64_t max_string_size = ByteInterner::kMaxStringSize);

  std::optional<Sym> get_or_intern(std::string_view bytes) {
    return interner_->get_or_intern(bytes);
  }
  // REQUIRES: see ByteInterner::get_or_intern_padded.
  [[gnu::always_inline]] std::optional<Sym> get_or_intern_padded(std::string_view bytes) {
    return interner_->get_or_intern_padded(bytes);
  }
  // See ByteInterner::prepare_padded.
  [[gnu::always_inline]] ByteInterner::Prepared prepare_padded(std::string_view bytes) const {
    return interner_->prepare_padded(bytes);
  }
  [[gnu::always_inline]] std::optional<Sym> get_or_intern(const ByteInterner::Prepared& prepared) {
    return interner_->get_or_intern(prepared);
  }
  std::string_view resolve(Sym sym) const { return interner_->resolve(sym); }
  bool compare_bytes(Sym sym, std::string_view bytes) const {
    return interner_->compare_bytes(sym, bytes);
  }
  std::optional<Sym> find(std::string_view bytes) const { return interner_->find(bytes); }
  uint32_t size() const { return interner_->size(); }
  uint64_t max_strings() const { return interner_->max_strings(); }
  uint64_t max_string_size() const { return interner_->max_string_size(); }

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

// bs_atoi for any number of bytes, checking for overflow: its out-of-line path
// for more than 19 bytes.
std::optional<uint64_t> bs_atoi_long(std::string_view bytes);

// Decimal digits to an unsigned 64-bit number. The empty string gives 0;
// leading zeros are allowed; a sign, white space, any other byte or a value
// above 2^64 - 1 gives none. Inline: the reader calls it for every ID and
// HEAD column, and those are short.
inline std::optional<uint64_t> bs_atoi(std::string_view bytes) {
  // Up to 19 digits cannot overflow.
  if (bytes.size() > 19) return bs_atoi_long(bytes);
  uint64_t n = 0;
  for (const char c : bytes) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Splits at the first `delim`: (before, after), neither holding that delim.
// None when `delim` does not occur.
std::optional<std::pair<std::string_view, std::string_view>> bs_split_once(std::string_view bytes,
                                                                           char delim);

}  // namespace quorindale
