// Reads and searches CoNLL-U files on THREADS threads of one process, with no
// stream: each thread takes the next whole file of the list and runs the
// matcher on its trees (search_tree), as a pool thread of an unordered
// stream does, and drops what it finds. It prints one line:
//   files=F threads=N matches=M seconds=S
// This is what the machine gives a stream's work inside one process. What a
// stream must hold while it runs can be held here too, on each thread:
//   --hold N     the matches in runs of N, each run dropped once complete (a
//                batch being filled);
//   --hold-file  every match of a file until its end (an ordered stream's
//                files read ahead of their turn).
// Usage: parallel_bench [--hold N | --hold-file] THREADS QUERY FILE...
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "query/compiler.hpp"
#include "search/searcher.hpp"
#include "treebank/conllu.hpp"

namespace {

using namespace quorindale;

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--hold N | --hold-file] THREADS QUERY FILE...\n", program);
  return 2;
}

// The matches of the file at `path`, keeping them as `hold` says (0: none,
// SIZE_MAX: the whole file). False when the file cannot be opened.
bool search_file(const std::string& path, const Pattern& pattern, size_t hold, uint64_t& matches) {
  auto reader = conllu::TreeIterator::from_file(path);
  if (!reader.ok()) {
    std::fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(),
                 reader.error().text().c_str());
    return false;
  }
  std::vector<Match> held;
  while (auto item = reader->next()) {
    if (!item->ok()) continue;
    std::vector<Match> found = search_tree(std::move(*item).value(), pattern);
    matches += found.size();
    for (Match& match : found) {
      if (hold == 0) break;
      held.push_back(std::move(match));
      if (held.size() == hold) held.clear();
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t hold = 0;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--hold-file") {
    hold = SIZE_MAX;
    ++arg;
  } else if (arg + 1 < argc && std::string_view(argv[arg]) == "--hold") {
    hold = std::strtoull(argv[arg + 1], nullptr, 10);
    arg += 2;
  }
  if (argc - arg < 3) return usage(argv[0]);
  const int threads = std::atoi(argv[arg]);
  if (threads < 1) return usage(argv[0]);
  Result<Pattern, QueryError> compiled = query::compile_query(argv[arg + 1]);
  if (!compiled.ok()) {
    std::fprintf(stderr, "%s\n", to_string(compiled.error()).c_str());
    return 2;
  }
  const Pattern& pattern = compiled.value();
  const std::vector<std::string> paths(argv + arg + 2, argv + argc);

  std::atomic<size_t> next{0};
  std::atomic<uint64_t> matches{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      uint64_t found = 0;
      for (size_t i = next++; i < paths.size(); i = next++) {
        if (!search_file(paths[i], pattern, hold, found)) failed = true;
      }
      matches += found;
    });
  }
  for (std::thread& worker : workers)
    worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::printf("files=%zu threads=%d matches=%llu seconds=%.3f\n", paths.size(), threads,
              static_cast<unsigned long long>(matches.load()), seconds);
  return 0;
}
