// The process's fork generation: how many forks lie between the process that
// loaded the module and this one. It is 0 in that process and one more in
// each child a fork makes.
//
// Only the forking thread lives on in a child. Everything a thread of the
// parent owned or was doing at the fork (a thread handle, a lock it held, a
// job it was about to run, a read through a file description the two
// processes now share) is the parent's business, not the child's. An object
// that owns such things records the generation when it is made, and in a
// process of another generation it touches none of them: it joins no thread,
// takes no lock a parent thread may have held, reads no file, and when
// dropped leaves what it owns where it is.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace quorindale {

// The generation of the calling process. Cheap: one atomic load.
uint64_t fork_generation() noexcept;

// True when `generation` was recorded in another process: the calling one is
// a child forked since.
inline bool inherited_from_parent(uint64_t generation) noexcept {
  return generation != fork_generation();
}

// Lets go of `held` in a child without destroying it: what it owns is the
// parent's, so its destructor must not run here, where it could join a thread
// that does not exist, wait for a lock that a parent thread held at the fork,
// or free what a parent thread was changing. It stays for the rest of the
// process.
template <class T>
void leave_to_parent(T&& held) noexcept {
  using Held = std::remove_reference_t<T>;
  alignas(Held) unsigned char cell[sizeof(Held)];
  // Never destroyed, on purpose.
  new (cell) Held(std::move(held));
}

}  // namespace quorindale
