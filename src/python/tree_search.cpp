#include "python/tree_search.hpp"

#include <memory>
#include <new>
#include <span>
#include <utility>

#include "python/without_lock.hpp"
#include "streams/detached_search.hpp"

namespace quorindale::python {
namespace {

PyError bound_passed(const SearchError& error) {
  return PyError::own(PyExc_MemoryError, to_string(error));
}

// Not noexcept: the thread may end inside it (see signal_handler_raised).
bool poll_signals(void* look) {
  return signal_handler_raised(*static_cast<SignalLook*>(look));
}

// The rest of the search on the calling thread, without the lock: what is
// left when no thread can be started. One tree may take longer than anyone
// waits and cannot be resumed, so the search runs the signal handlers from
// inside itself, through its poll, and what they raise ends it.
PyResult<std::vector<Match>> finish_here(std::span<const SharedTree> rest, const Pattern& pattern,
                                         std::vector<Match> found) {
  SignalLook look;
  SearchLimits limits{kMaxMatchesPerTree, kMaxMatchBytesPerTree};
  limits.poll = poll_signals;
  limits.poll_context = &look;
  TreesSearched searched;
  without_lock([&] { searched = search_trees(rest, pattern, limits, found); });
  if (look.raised) return unexpected(PyError::fetch());
  if (searched.failure) return unexpected(bound_passed(*searched.failure));
  return found;
}

// The rest of the search, `trees` from `first` on, on a thread of its own
// while the caller waits without the lock and answers signals.
PyResult<std::vector<Match>> finish_detached(const std::vector<SharedTree>& trees, size_t first,
                                             std::shared_ptr<const Pattern> pattern,
                                             std::vector<Match> found) {
  const std::span<const SharedTree> rest(trees.begin() + static_cast<ptrdiff_t>(first),
                                         trees.end());
  while (true) {
    Result<DetachedSearch, int> started =
        DetachedSearch::start(std::vector<SharedTree>(rest.begin(), rest.end()), pattern,
                              kMaxMatchesPerTree, kMaxMatchBytesPerTree);
    if (!started.ok()) return finish_here(rest, *pattern, std::move(found));
    DetachedSearch& search = started.value();
    DetachedSearch::Progress progress = DetachedSearch::Progress::Running;
    while (progress == DetachedSearch::Progress::Running) {
      without_lock([&] { progress = search.wait_for(kSignalCheckInterval); });
      if (progress == DetachedSearch::Progress::Running && PyErr_CheckSignals() < 0) {
        return unexpected(PyError::fetch());
      }
    }
    // A signal handler forked this process, and the search goes on in the
    // parent only: this child searches the rest afresh.
    if (progress == DetachedSearch::Progress::LeftInParent) continue;
    DetachedSearchOutcome outcome = search.take_outcome();
    if (outcome.out_of_memory) throw std::bad_alloc();
    found.insert(found.end(), std::make_move_iterator(outcome.matches.begin()),
                 std::make_move_iterator(outcome.matches.end()));
    if (outcome.searched.failure) return unexpected(bound_passed(*outcome.searched.failure));
    return found;
  }
}

}  // namespace

PyResult<std::vector<Match>> search_given_trees(std::vector<SharedTree> trees, Pattern pattern) {
  std::vector<Match> found;
  const SearchLimits held{kMaxMatchesPerTree, kMaxMatchBytesPerTree, nullptr,
                          std::chrono::steady_clock::now() + kHeldBudget};
  const TreesSearched searched = search_trees(trees, pattern, held, found);
  if (!searched.failure) return found;
  if (searched.failure->kind != SearchError::Kind::DeadlinePassed) {
    return unexpected(bound_passed(*searched.failure));
  }
  return finish_detached(trees, searched.count, std::make_shared<const Pattern>(std::move(pattern)),
                         std::move(found));
}

}  // namespace quorindale::python
