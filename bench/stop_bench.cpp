// How soon a search ends once its stop flag is set. Runs the matcher on a
// query of 14 free variables on one 30-word sentence (about 10^19 solutions):
// search_tree without a bound on the matches it holds, and tree_matches with
// an EXCEPT block that rejects every solution; sets the flag 50 ms in, and
// prints the time from setting the flag to the call's return, best and median
// of the runs, one line each:
//   search runs=R best_us=B median_us=M
//   filter runs=R best_us=B median_us=M
// Usage: stop_bench [RUNS]   (default 21)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "query/compiler.hpp"
#include "search/searcher.hpp"
#include "treebank/conllu.hpp"

int main(int argc, char** argv) {
  using namespace quorindale;
  using Clock = std::chrono::steady_clock;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [RUNS]\n", argv[0]);
    return 2;
  }
  std::string query = "MATCH {";
  for (int i = 0; i < 14; ++i)
    query += " V" + std::to_string(i) + " [];";
  query += " }";
  std::string text;
  for (int i = 1; i <= 30; ++i)
    text += std::to_string(i) + "\tw\tw\tX\t_\t_\t" + (i == 1 ? "0" : "1") + "\tdep\t_\t_\n";
  text += "\n";
  const Pattern every = std::move(query::compile_query(query)).value();
  const Pattern rejected = std::move(query::compile_query(query + " EXCEPT { V0 []; }")).value();
  const Tree tree = std::move(*conllu::TreeIterator::from_string(text).next()).value();

  // Runs `call` (returning whether it was stopped) on a thread and sets its
  // flag 50 ms in; prints the latencies.
  auto measure = [runs](const char* name, auto call) {
    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
      std::atomic<bool> stop{false};
      Clock::time_point ended;
      std::thread search([&] {
        const bool stopped = call(SearchLimits{SIZE_MAX, SIZE_MAX, &stop});
        ended = Clock::now();
        if (!stopped) std::abort();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Clock::time_point set = Clock::now();
      stop = true;
      search.join();
      latencies.push_back(std::chrono::duration<double, std::micro>(ended - set).count());
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("%s runs=%d best_us=%.1f median_us=%.1f\n", name, runs, latencies.front(),
                latencies[latencies.size() / 2]);
  };
  measure("search", [&](const SearchLimits& limits) {
    return !search_tree(tree.clone(), every, limits).ok();
  });
  measure("filter",
          [&](const SearchLimits& limits) { return !tree_matches(tree, rejected, limits).ok(); });
  return 0;
}
