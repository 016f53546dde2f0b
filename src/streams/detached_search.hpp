// DetachedSearch: search_trees on a detached thread of its own, which the
// thread that started it waits for in turns as short as it likes, and may
// leave behind.
//
// The searching thread holds shares of what it reads (the trees and the
// pattern) and nothing else: no lock of the starter's, no Python object. It
// never waits for anyone. A handle dropped before the search has ended sets
// the search's stop flag and leaves the thread to end by itself: the matcher
// reads the flag every kStopCheckSteps steps and between trees, and the
// thread then drops what it found.
//
// Fork: only the forking thread lives on in a child, and the searching
// thread is not it. A handle used in a child forked since the start takes no
// lock (the searching thread may have held it at the fork): its wait says at
// once that the search was left in the parent. Dropping it there frees the
// search's state only when the searching thread had let go of it before the
// fork, after its last use of the lock; otherwise the state stays, unused.
//
// Thread rules: a handle is used by one thread at a time. The searching
// thread reads the trees, the pattern and the stop flag, and writes what it
// found under the mutex of the state it shares with the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "search/searcher.hpp"
#include "text/result.hpp"

namespace quorindale {

namespace detached_search_detail {
struct State;
}

// What a search that ended leaves: the matches of the trees it finished, in
// tree order, and how far it got.
struct DetachedSearchOutcome {
  std::vector<Match> matches;
  TreesSearched searched;
  // The searching thread ran out of memory; `searched` and `matches` are
  // then empty.
  bool out_of_memory = false;
};

class DetachedSearch {
 public:
  enum class Progress : uint8_t {
    Running,       // not ended yet
    Ended,         // ended: take_outcome() gives what it found
    LeftInParent,  // this process is a child forked since the start
  };

  // Starts searching `trees` in order with `pattern`, each tree within
  // `max_matches` and `max_match_bytes` (SearchLimits), on a new detached
  // thread. Returns the system's errno when the thread could not be started
  // (ENOMEM when it started without memory for its thread-local storage);
  // nothing searches then. Throws std::bad_alloc when memory is short.
  // REQUIRES: every element of `trees` holds a tree.
  static Result<DetachedSearch, int> start(std::vector<SharedTree> trees,
                                           std::shared_ptr<const Pattern> pattern,
                                           size_t max_matches, size_t max_match_bytes);

  DetachedSearch(DetachedSearch&&) noexcept = default;
  DetachedSearch& operator=(DetachedSearch&&) = delete;
  DetachedSearch(const DetachedSearch&) = delete;
  DetachedSearch& operator=(const DetachedSearch&) = delete;
  // Before the outcome is taken: sets the stop flag, never waits.
  ~DetachedSearch();

  // Waits at most `timeout` for the search to end.
  Progress wait_for(std::chrono::milliseconds timeout);

  // REQUIRES: wait_for returned Ended, and the outcome was not taken yet.
  DetachedSearchOutcome take_outcome();

 private:
  DetachedSearch(std::shared_ptr<detached_search_detail::State> state, uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}

  std::shared_ptr<detached_search_detail::State> state_;
  // The fork generation of the process that started the search.
  uint64_t generation_;
};

}  // namespace quorindale
