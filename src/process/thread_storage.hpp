// Claiming a thread's thread-local storage up front, so that a thread cannot
// end the process for lack of memory.
//
// glibc gives a thread its blocks of thread-local storage for the libraries
// loaded with dlopen (libstdc++ and RE2 when they came with this module) only
// on the thread's first access to each, and ends the process ("cannot
// allocate memory for thread-local data") when that allocation fails. A
// thread's first access can be anywhere: the first exception it throws is
// one, so a std::bad_alloc thrown on a fresh thread when memory runs out would
// end the process instead of being caught. Every thread the module starts,
// and every Python thread that calls into it, claims its blocks first, where
// a shortage is still a value. (The module has no thread-local storage of
// its own: its per-thread state lives under pthread keys, whose values a
// thread reads without allocating, see process/per_thread.hpp. Neither it
// nor the libraries it needs take any of the static storage that glibc keeps
// for the initial-exec thread-locals of libraries loaded with dlopen, which
// other libraries in the process may have used up.)
//
// A claim takes only the storage of this code's module and of the libraries
// it needs, directly or not, listed once when this code is loaded: those
// stay loaded while it is. Another library's storage is none of our threads'
// business, and the library may be unloaded by the time a thread claims.
// Not covered: libraries with thread-local storage loaded after a thread has
// claimed, once there are more of them than glibc's table of a thread's
// blocks has spare slots (14), make glibc grow that table at the thread's
// next access, which ends the process if memory is short then.
//
// Thread safety: may be called from any thread; it claims the caller's blocks.
#pragma once

namespace quorindale {

// Claims the calling thread's blocks of thread-local storage of this code's
// module and its dependencies, after checking that the heap has room for
// them; false, with nothing claimed, when it has not. Once true, no first
// access to that storage on this thread allocates. Cheap to repeat, and safe
// in a forked child: it reads a list made at load time and takes no lock of
// the dynamic loader's that a child may find held for ever (the loaded
// modules are not walked).
bool claim_thread_storage() noexcept;

}  // namespace quorindale
