// Starting detached threads that cannot end the process for lack of memory:
// each claims its thread-local storage (process/thread_storage.hpp) before it
// runs its body.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "process/thread_storage.hpp"

namespace quorindale {

// Starts `body` on a new detached thread with a stack of `stack_bytes` (0: the
// system's default) and returns once the thread has claimed its thread-local
// storage and taken `body`, or has given up. Returns 0 when the thread runs
// `body`; otherwise an errno value, with `body` not run (and dropped on the
// calling thread): the system's reason for refusing the thread (EAGAIN when
// it is out of threads or address space), or ENOMEM when the thread started
// but had no memory for its thread-local storage.
int start_detached_thread(std::function<void()> body, size_t stack_bytes) noexcept;

}  // namespace quorindale
