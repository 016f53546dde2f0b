/*
 * Runs search_trees on a detached thread over a State that the handle and the thread's lambda each
 * hold through a shared_ptr, so whichever lets go last frees it. start fills the State, records
 * the fork generation and starts the thread. run_search builds its outcome locally, then publishes
 * it, sets ended and signals ended_cv, all under the mutex. wait_for checks the fork generation
 * before it touches the lock, and take_outcome moves the outcome out once wait_for has reported
 * Ended. The destructor only raises the stop flag and never waits.
 */
#include "streams/detached_search.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "process/fork_generation.hpp"
#include "process/thread_start.hpp"

namespace quorindale {
namespace detached_search_detail {

// Shared by the handle and the searching thread; freed by whichever lets go
// last.
struct State {
  // Read-only once the thread starts.
  std::vector<SharedTree> trees;
  std::shared_ptr<const Pattern> pattern;
  size_t max_matches;
  size_t max_match_bytes;

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;             // guarded by mutex
  DetachedSearchOutcome outcome;  // guarded by mutex; written once, before `ended`
};

void run_search(State& state) noexcept {
  DetachedSearchOutcome outcome;
  try {
    const SearchLimits limits{state.max_matches, state.max_match_bytes, &state.stop};
    outcome.searched = search_trees(state.trees, *state.pattern, limits, outcome.matches);
  } catch (const std::bad_alloc&) {
    // Partial matches are discarded so that out_of_memory always comes with empty searched and
    // matches.
    outcome = DetachedSearchOutcome{};
    outcome.out_of_memory = true;
  }
  // The whole outcome and the flag change under one lock, so a waiter never sees ended without the
  // outcome.
  std::lock_guard lock(state.mutex);
  state.outcome = std::move(outcome);
  state.ended = true;
  state.ended_cv.notify_one();
}

}  // namespace detached_search_detail

using detached_search_detail::State;

Result<DetachedSearch, int> DetachedSearch::start(std::vector<SharedTree> trees,
                                                  std::shared_ptr<const Pattern> pattern,
                                                  size_t max_matches, size_t max_match_bytes) {
  auto state = std::make_shared<State>();
  state->trees = std::move(trees);
  state->pattern = std::move(pattern);
  state->max_matches = max_matches;
  state->max_match_bytes = max_match_bytes;
  // Taken before the thread starts, so any child forked after this point counts as inherited in
  // wait_for.
  const uint64_t generation = fork_generation();
  const int error =
      start_detached_thread([state] { detached_search_detail::run_search(*state); }, 0);
  if (error != 0) return unexpected(error);
  return DetachedSearch(std::move(state), generation);
}

DetachedSearch::~DetachedSearch() {
  // A moved-from handle has a null state_. The thread keeps its own share and frees it when it
  // ends.
  if (state_ != nullptr) state_->stop.store(true, std::memory_order_relaxed);
}

DetachedSearch::Progress DetachedSearch::wait_for(std::chrono::milliseconds timeout) {
  // In such a child the searching thread is gone and may have held the mutex at the fork, so the
  // lock is never taken.
  if (inherited_from_parent(generation_)) return Progress::LeftInParent;
  std::unique_lock lock(state_->mutex);
  // The predicate also covers a search that ended before this wait began, and spurious wake-ups.
  const bool ended = state_->ended_cv.wait_for(lock, timeout, [this] { return state_->ended; });
  return ended ? Progress::Ended : Progress::Running;
}

DetachedSearchOutcome DetachedSearch::take_outcome() {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->outcome);
}

}  // namespace quorindale
