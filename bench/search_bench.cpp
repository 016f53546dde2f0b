// Reads one CoNLL-U file (plain or gzip) with the reader and runs the matcher
// on every tree on one thread: search_tree, or with --filter tree_matches.
// Prints one line:
//   trees=T matched_trees=M matches=N errors=E seconds=S MBps=X
// matched_trees counts the trees with at least one match (with --filter, those
// for which tree_matches is true; matches is then 0). MBps is the file's size
// on disk / seconds / 1e6, reading included, so that it compares with
// read_bench on the same file.
// With --hold N the matches are kept in runs of N, each run dropped once it is
// complete, as a match stream holds a batch until it is full: the cost of
// holding those matches' trees alive, before any thread is involved.
// A query that fails to compile prints its error text to standard error and
// exits with status 2.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "query/compiler.hpp"
#include "search/searcher.hpp"
#include "treebank/conllu.hpp"

int main(int argc, char** argv) {
  using namespace quorindale;
  bool filter = false;
  size_t hold = 0;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--filter") {
      filter = true;
    } else if (std::string_view(argv[i]) == "--hold" && i + 1 < argc) {
      hold = std::strtoull(argv[++i], nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: %s [--filter] [--hold N] FILE QUERY\n", argv[0]);
    return 2;
  }
  const char* path = args[0];
  Result<Pattern, QueryError> compiled = query::compile_query(args[1]);
  if (!compiled.ok()) {
    std::fprintf(stderr, "%s\n", to_string(compiled.error()).c_str());
    return 2;
  }
  const Pattern& pattern = compiled.value();
  struct stat st;
  if (stat(path, &st) != 0) {
    std::perror(path);
    return 1;
  }

  uint64_t trees = 0;
  uint64_t matched_trees = 0;
  uint64_t matches = 0;
  uint64_t errors = 0;
  std::vector<Match> held;
  const auto start = std::chrono::steady_clock::now();
  auto reader = conllu::TreeIterator::from_file(path);
  if (!reader.ok()) {
    std::fprintf(stderr, "Failed to open file %s: %s\n", path, reader.error().text().c_str());
    return 1;
  }
  while (auto item = reader->next()) {
    if (!item->ok()) {
      ++errors;
      continue;
    }
    ++trees;
    if (filter) {
      matched_trees += tree_matches(item->value(), pattern);
    } else {
      std::vector<Match> found = search_tree(std::move(*item).value(), pattern);
      matches += found.size();
      matched_trees += !found.empty();
      for (Match& match : found) {
        if (hold == 0) break;
        held.push_back(std::move(match));
        if (held.size() == hold) held.clear();
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("trees=%llu matched_trees=%llu matches=%llu errors=%llu seconds=%.3f MBps=%.1f\n",
              static_cast<unsigned long long>(trees),
              static_cast<unsigned long long>(matched_trees),
              static_cast<unsigned long long>(matches), static_cast<unsigned long long>(errors),
              seconds, static_cast<double>(st.st_size) / seconds / 1e6);
  return 0;
}
