// Starting detached threads that cannot end the process for lack of memory.
//
// glibc gives a thread its blocks of thread-local storage for the libraries
// loaded after the process started (this module, and libstdc++, RE2 when they
// came with it) only on the thread's first access to each, and ends the
// process ("cannot allocate memory for thread-local data") when that
// allocation fails. A thread's first access can be anywhere: the first
// exception it throws is one, so a std::bad_alloc thrown on a fresh thread
// when memory runs out would end the process instead of being caught. The
// functions here claim every such block up front, where a shortage is still
// a value.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace quorindale {

// Claims the calling thread's blocks of thread-local storage of every loaded
// library, after checking that the heap has room for them; false, with
// nothing claimed, when it has not. Once true, no later first access on this
// thread allocates. Cheap to repeat, but not free: it walks the loaded
// libraries.
bool claim_thread_storage() noexcept;

// Starts `body` on a new detached thread with a stack of `stack_bytes` (0: the
// system's default) and returns once the thread has claimed its thread-local
// storage and taken `body`, or has given up. Returns 0 when the thread runs
// `body`; otherwise an errno value, with `body` not run (and dropped on the
// calling thread): the system's reason for refusing the thread (EAGAIN when
// it is out of threads or address space), or ENOMEM when the thread started
// but had no memory for its thread-local storage.
int start_detached_thread(std::function<void()> body, size_t stack_bytes) noexcept;

}  // namespace quorindale
