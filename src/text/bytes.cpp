#include "text/bytes.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorindale {
namespace {

constexpr size_t kChunkSize = 64 * 1024;
// Strings at least this long get a chunk of their own, so that a huge column
// does not waste the rest of a shared chunk.
constexpr size_t kOwnChunkThreshold = 4 * 1024;

std::atomic<uint64_t> next_pool_uid{1};

size_t table_size_for(size_t capacity) {
  // Keep the load at most one half up to `capacity` strings.
  return std::bit_ceil(std::max<size_t>(capacity * 2, 16));
}

// x86-64's page sizes: the base page, and the transparent huge page.
constexpr uintptr_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// The smallest table aligned to a huge page (see new_table).
constexpr size_t kAlignedTable = 4 * kHugePage;

// Asks the kernel to back the whole pages of [memory, memory + bytes) with
// huge pages where it can: a hint, which it may refuse.
void advise_huge_pages(void* memory, size_t bytes) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (start + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// A large input's table spans many megabytes, and every FORM and LEMMA lands
// on a random slot of it: on base pages nearly every lookup also misses the
// TLB and waits for a page walk, which huge pages spare. Only whole huge
// pages of the table can be huge, so a table of several of them is aligned
// to one, which may cost a huge page of address space (never touched, so
// never memory). The table is written whole here, for the reason given in
// treebank/column_cache.hpp.
ByteInterner::Table ByteInterner::new_table(size_t slots) {
  const size_t bytes = slots * sizeof(Slot);
  // `bytes` is a power of two, so a multiple of either alignment.
  const size_t alignment = bytes >= kAlignedTable ? kHugePage : alignof(Slot);
  void* const memory = std::aligned_alloc(alignment, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  if (bytes >= kHugePage) advise_huge_pages(memory, bytes);
  std::memset(memory, 0, bytes);
  return Table(static_cast<Slot*>(memory));
}

ByteInterner::ByteInterner(size_t capacity, uint64_t max_strings, uint64_t max_string_size)
    : max_strings_(std::min(max_strings, kMaxStrings)),
      max_string_size_(std::min(max_string_size, kMaxStringSize)) {
  const size_t slots = table_size_for(capacity);
  table_ = new_table(slots);
  mask_ = slots - 1;
}

ByteInterner::~ByteInterner() {
  for (size_t k = 0; k < kSegments; ++k)
    delete[] segments_[k];
}

uint64_t ByteInterner::hash_long(const char* p, size_t n) {
  const auto load64 = [](const char* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
  };
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  const char* const last = p + n - 16;
  for (; p < last; p += 16)
    h = mix(h ^ load64(p), kMulA) ^ mix(load64(p + 8), kMulB);
  return mix(h ^ load64(last), kMulA) ^ mix(load64(last + 8) ^ n, kMulB);
}

const char* ByteInterner::store_bytes(std::string_view bytes) {
  if (bytes.size() >= kOwnChunkThreshold) {
    chunks_.push_back(std::make_unique<char[]>(bytes.size()));
    std::memcpy(chunks_.back().get(), bytes.data(), bytes.size());
    return chunks_.back().get();
  }
  if (bytes.size() > chunk_left_) {
    chunks_.push_back(std::make_unique<char[]>(kChunkSize));
    chunk_pos_ = chunks_.back().get();
    chunk_left_ = kChunkSize;
  }
  char* out = chunk_pos_;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  chunk_pos_ += bytes.size();
  chunk_left_ -= bytes.size();
  return out;
}

std::optional<Sym> ByteInterner::intern_new(std::string_view bytes, const Key& key, size_t slot) {
  const uint32_t count = size_.load(std::memory_order_relaxed);
  if (count >= max_strings_) return std::nullopt;
  // Never stored, so never found by a lookup: a slot could not hold its size.
  if (bytes.size() > max_string_size_) return std::nullopt;

  // The entry is complete before the Sym can be seen by anyone.
  const uint64_t index = count;
  const int k = index < kFirstSegment ? 0 : std::bit_width(index >> kFirstSegmentBits);
  if (segments_[k] == nullptr) {
    const uint64_t length = k == 0 ? kFirstSegment : kFirstSegment << (k - 1);
    segments_[k] = new Entry[length];
  }
  const uint64_t offset = k == 0 ? index : index - (kFirstSegment << (k - 1));
  const char* const stored = store_bytes(bytes);
  segments_[k][offset] = Entry{stored, bytes.size()};

  const Sym sym{count + 1};
  std::lock_guard<std::mutex> lock(mutex_);
  table_[slot] = Slot{sym.id, static_cast<uint32_t>(bytes.size()), stored, key.head};
  size_.store(sym.id, std::memory_order_release);
  if (uint64_t{sym.id} * 2 > mask_ + 1) grow_table();
  return sym;
}

// REQUIRES: mutex_ held by the writer.
void ByteInterner::grow_table() {
  const size_t slots = (mask_ + 1) * 2;
  Table table = new_table(slots);
  const size_t mask = slots - 1;
  for (size_t i = 0; i <= mask_; ++i) {
    const Slot& slot = table_[i];
    if (slot.sym == 0) continue;
    size_t j = key_of(std::string_view(slot.bytes, slot.size)).hash & mask;
    while (table[j].sym != 0)
      j = (j + 1) & mask;
    table[j] = slot;
  }
  table_ = std::move(table);
  mask_ = mask;
}

std::optional<Sym> ByteInterner::find(std::string_view bytes) const {
  const Key key = key_of(bytes);
  // The writer holds the lock for a moment at a time, so a few tries take
  // it. Failing that, the lock may never come free: a child forked while a
  // parent thread held it has only the forking thread, and that one must not
  // wait for the table. The entries need no lock.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  for (int tries = 1; !lock.owns_lock(); ++tries) {
    if (tries == kLockTries) return find_in_entries(bytes);
    sched_yield();
    lock.try_lock();
  }
  for (size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = table_[i];
    if (slot.sym == 0) return std::nullopt;
    if (slot_matches(slot, bytes, key)) return Sym{slot.sym};
  }
}

std::optional<Sym> ByteInterner::find_in_entries(std::string_view bytes) const {
  const uint32_t count = size();
  for (uint32_t index = 0; index < count; ++index) {
    const Entry& e = entry(index);
    if (e.size == bytes.size() && std::memcmp(e.data, bytes.data(), bytes.size()) == 0) {
      return Sym{index + 1};
    }
  }
  return std::nullopt;
}

BytestringPool::BytestringPool(uint64_t max_strings, uint64_t max_string_size)
    : interner_(std::make_shared<ByteInterner>(kInitialCapacity, max_strings, max_string_size)),
      uid_(next_pool_uid.fetch_add(1, std::memory_order_relaxed)) {}

std::optional<uint64_t> bs_atoi_long(std::string_view bytes) {
  uint64_t n = 0;
  for (const char c : bytes) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

std::optional<std::pair<std::string_view, std::string_view>> bs_split_once(std::string_view bytes,
                                                                           char delim) {
  const size_t at = bytes.find(delim);
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(bytes.substr(0, at), bytes.substr(at + 1));
}

}  // namespace quorindale
