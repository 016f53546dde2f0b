// Running plain C++ work with the interpreter lock given up, so that other
// Python threads run meanwhile.
//
// Thread rules: called with the interpreter lock held; returns with it held.
#pragma once

#include "python/ref.hpp"

#include <cxxabi.h>

#include <chrono>
#include <exception>

namespace quorindale::python {

// The longest a call waits without the lock (for a stream's item, for a
// search on another thread) before it takes the lock back to let the
// interpreter run its signal handlers: Ctrl-C reaches a wait that would
// last minutes.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{20};

// Runs `work` with the interpreter lock given up and returns once the lock is
// held again. Nothing in `work` may touch a Python object.
//
// Taking the lock back can end the thread: while the interpreter finalizes, a
// daemon thread is ended there by pthread_exit, which unwinds the stack. That
// unwinding terminates the process if it leaves a destructor or starts while
// an exception is in flight, so the lock is taken back here, in plain code,
// and a failure of `work` (std::bad_alloc) is held until the lock is back,
// then thrown again. Whatever the unwinding meets on its way (the held
// failure, the caller's state) must be plain C++ state, released without the
// lock.
template <class Work>
void without_lock(Work&& work) {
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
  } catch (abi::__forced_unwind&) {
    // The thread ends inside `work`, without the lock, as it gave it up.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorindale::python
