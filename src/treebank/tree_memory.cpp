/*
 * Puts a 16-byte prefix holding the current fork generation before each block, and picks the
 * allocator for that generation. On free, it reads the prefix back, so a block goes back to the
 * allocator that made it. A block made by an earlier generation is left in place.
 */
#include "treebank/tree_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "process/fork_generation.hpp"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QUORINDALE_TREE_MEMORY_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QUORINDALE_TREE_MEMORY_FROM_MALLOC 1
#endif
#endif

#if !defined(QUORINDALE_TREE_MEMORY_FROM_MALLOC)
#include <oneapi/tbb/scalable_allocator.h>
#endif

namespace quorindale {
namespace {

// Before every block: the fork generation that allocated it, padded so that
// the block keeps the allocator's 16-byte alignment.
struct alignas(16) Prefix {
  uint64_t generation;
};
static_assert(sizeof(Prefix) == 16);

#if defined(QUORINDALE_TREE_MEMORY_FROM_MALLOC)
void* allocate_for(uint64_t /*generation*/, size_t bytes) {
  return std::malloc(bytes);
}
void free_for(uint64_t /*generation*/, void* block) {
  std::free(block);
}
#else
// Generation 0 is the process that loaded the module.
void* allocate_for(uint64_t generation, size_t bytes) {
  return generation == 0 ? scalable_malloc(bytes) : std::malloc(bytes);
}
void free_for(uint64_t generation, void* block) {
  if (generation == 0) {
    scalable_free(block);
  } else {
    std::free(block);
  }
}
#endif

}  // namespace

void* allocate_tree_memory(size_t bytes) {
  // Checked before adding the prefix so the sum cannot wrap: SIZE_MAX - 8 plus 16 would wrap round
  // to 7, a block too small for the prefix.
  if (bytes > SIZE_MAX - sizeof(Prefix)) throw std::bad_alloc();
  const uint64_t generation = fork_generation();
  void* raw = allocate_for(generation, bytes + sizeof(Prefix));
  if (raw == nullptr) throw std::bad_alloc();
  Prefix* prefix = ::new (raw) Prefix{generation};
  // The caller gets the address one Prefix past the start, which free_tree_memory steps back over,
  // so the 16-byte prefix keeps the returned block 16-aligned.
  return prefix + 1;
}

void free_tree_memory(void* block) noexcept {
  if (block == nullptr) return;
  Prefix* prefix = static_cast<Prefix*>(block) - 1;
  if (inherited_from_parent(prefix->generation)) return;
  free_for(prefix->generation, prefix);
}

}  // namespace quorindale
