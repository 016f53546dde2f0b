// Claiming a thread's thread-local storage up front, so that a thread cannot
// end the process for lack of memory.
//
// glibc gives a thread its blocks of thread-local storage for the libraries
// loaded after the process started (this module, and libstdc++, RE2 when they
// came with it) only on the thread's first access to each, and ends the
// process ("cannot allocate memory for thread-local data") when that
// allocation fails. A thread's first access can be anywhere: the first
// exception it throws is one, so a std::bad_alloc thrown on a fresh thread
// when memory runs out would end the process instead of being caught. Every
// thread the module starts claims its blocks first, where a shortage is still
// a value.
//
// Thread safety: may be called from any thread; it claims the caller's blocks.
#pragma once

namespace quorindale {

// Claims the calling thread's blocks of thread-local storage of every library
// loaded when this code was (this code's own and its dependencies'), after
// checking that the heap has room for them; false, with nothing claimed, when
// it has not. Once true, no first access to those libraries' storage on this
// thread allocates. Cheap to repeat: it walks a list made at load time, not
// the loaded libraries, whose walk takes a lock of the dynamic loader that a
// child forked while another thread walked them would find held for ever.
bool claim_thread_storage() noexcept;

}  // namespace quorindale
