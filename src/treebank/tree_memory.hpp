// The memory of tree blocks and match blocks.
//
// A tree is built on one thread (its reader) and mostly freed on another (a
// stream's consumer). With the C library's allocator each such free takes the
// arena lock of the thread that built the tree, which that thread needs for
// its next sentence: search streams over many files took up to 1.46 times as
// long. oneTBB's scalable allocator hands a block back to its owner without
// that contention, but it has no fork handlers and takes locks of its own,
// also when a thread ends: a child forked while another thread was inside it
// may wait in it for ever. So the process that loaded the module takes this
// memory from oneTBB's allocator, and every child forked from it (a later fork
// generation, process/fork_generation.hpp) from the C library's, which
// survives fork. A block records the generation that made it: freed in
// another one, it is a child's copy of its parent's memory, which only the
// parent's allocator could take back, and it stays where it is.
//
// Sanitizer builds take every block from the C library's allocator: the
// sanitizers cannot see into oneTBB's.
//
// Thread safety: any thread may allocate, and free a block that any thread
// allocated.
#pragma once

#include <cstddef>

namespace quorindale {

// A block of `bytes` bytes, aligned to 16. Throws std::bad_alloc.
void* allocate_tree_memory(size_t bytes);

// Frees a block of allocate_tree_memory; null does nothing.
void free_tree_memory(void* block) noexcept;

}  // namespace quorindale
