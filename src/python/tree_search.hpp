// The search behind py_search_trees: every match of a pattern in trees that
// the caller holds, found before the call returns, while the interpreter goes
// on running other threads and answering signals.
//
// A search begins on the calling thread with the interpreter lock held: most
// calls (a few small trees) end well within kHeldBudget and pay for no
// thread. One that outlasts it moves, from the tree where it stopped (that
// tree is searched again), to a detached thread of its own
// (streams/detached_search.hpp), and the caller waits for that thread without
// the lock, taking the lock back at least every kSignalCheckInterval
// (python/without_lock.hpp) to let the interpreter run its signal handlers.
// What a handler raises (KeyboardInterrupt) ends the call, and the thread,
// told to stop, ends by itself. When no thread can be started, the caller
// finishes the search itself without the lock, and answers signals from
// inside it as often: the search's poll takes the lock back and runs the
// handlers (python/without_lock.hpp), since the tree it is in could only be
// searched again from its start.
//
// A handler that forks makes a child in which the caller goes on waiting but
// the searching thread is the parent's: the child searches the rest again on
// a thread of its own. Without a thread the caller is the searching thread:
// in the child it stops where the handler ran and searches the tree it was
// in again, from its start. Either way the child searches with the pattern's
// regular expressions compiled anew, since a thread of the parent may have
// held their locks at the fork (compiled_for_child). The first part,
// with the lock held, runs no handler, and a fork by any other thread leaves
// no caller in the child.
//
// Thread rules: called with the interpreter lock held, on any Python thread;
// returns with it held.
#pragma once

#include "python/errors.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "search/searcher.hpp"

namespace quorindale::python {

// How long the calling thread searches with the lock held before the search
// moves to a thread of its own; a signal is seen within about this and
// kSignalCheckInterval together.
inline constexpr std::chrono::milliseconds kHeldBudget{20};

// Every match of `pattern` in `trees`, tree after tree, each within the bound
// of one tree (kMaxMatchesPerTree, kMaxMatchBytesPerTree); the matches share
// the given trees. A tree past the bound fails the call with MemoryError
// (the bound's text), an exception raised by a signal handler with that
// exception; nothing is returned then.
// REQUIRES: every element of `trees` holds a tree.
PyResult<std::vector<Match>> search_given_trees(std::vector<SharedTree> trees,
                                                std::shared_ptr<const Pattern> pattern);

}  // namespace quorindale::python
