// Running plain C++ work with the interpreter lock given up, so that other
// Python threads run meanwhile, and answering signals from inside such work
// when it runs long in one piece.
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
// held again. Nothing in `work` may touch a Python object, except through
// signal_handler_raised below.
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

// What `work` of without_lock needs to run the signal handlers from inside
// itself: for work that cannot be cut into turns, since it could not be
// resumed once it returned (one long search). Made with the lock held, just
// before without_lock, on the thread that calls it.
struct SignalLook {
  // The calling thread's state, whose lock without_lock gives up.
  PyThreadState* thread = PyThreadState_Get();
  // The handlers run no sooner than this.
  std::chrono::steady_clock::time_point next =
      std::chrono::steady_clock::now() + kSignalCheckInterval;
  // A handler raised; its exception waits in `thread`.
  bool raised = false;
};

// Called from inside `work` of without_lock, on the thread that made `look`:
// once kSignalCheckInterval has passed since the last look, takes the lock
// back, runs the interpreter's signal handlers and gives the lock up again,
// so that other threads still run between looks. Returns true once a handler
// has raised (KeyboardInterrupt), and from then on without looking again:
// the exception waits in the thread state, for the caller to fetch once
// without_lock has returned. A handler may fork (the child goes on from
// here) or call into the module again, on this thread.
//
// Taking the lock back can end the thread, as in without_lock: every frame
// between here and without_lock must let that unwinding pass (none may be
// noexcept) and hold plain C++ state only.
inline bool signal_handler_raised(SignalLook& look) {
  if (look.raised) return true;
  if (std::chrono::steady_clock::now() < look.next) return false;
  PyEval_RestoreThread(look.thread);
  look.raised = PyErr_CheckSignals() < 0;
  look.thread = PyEval_SaveThread();
  look.next = std::chrono::steady_clock::now() + kSignalCheckInterval;
  return look.raised;
}

}  // namespace quorindale::python
