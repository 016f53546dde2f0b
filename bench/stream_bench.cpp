// Runs one treebank stream over files to its end and prints one line:
//   files=F items=I errors=E bytes=B seconds=S MBps=X threads=N
// Usage: stream_bench [--ordered|--unordered] [--search QUERY|--filter QUERY] FILE...
// Without --search or --filter the stream is the tree stream; the default mode
// is ordered. Items are the value items taken, errors the error items, bytes
// the files' sizes on disk, seconds the time from the stream call to its end
// (query compilation excluded), MBps bytes / seconds / 1e6, and threads the
// size of the worker pool.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/compiler.hpp"
#include "streams/iterators.hpp"
#include "streams/worker_pool.hpp"

namespace {

using namespace quorindale;

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--ordered|--unordered] [--search QUERY|--filter QUERY] FILE...\n",
               program);
  return 2;
}

struct Counts {
  uint64_t items = 0;
  uint64_t errors = 0;
};

template <class Stream>
Counts drain(Stream& stream) {
  Counts counts;
  while (auto item = stream.next()) {
    if (std::holds_alternative<TreebankError>(*item)) {
      ++counts.errors;
    } else {
      ++counts.items;
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  bool ordered = true;
  enum class Kind { Trees, Filter, Search } kind = Kind::Trees;
  std::string query_text;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ordered") {
      ordered = true;
    } else if (arg == "--unordered") {
      ordered = false;
    } else if (arg == "--search" || arg == "--filter") {
      if (++i == argc) return usage(argv[0]);
      kind = arg == "--search" ? Kind::Search : Kind::Filter;
      query_text = argv[i];
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usage(argv[0]);

  uint64_t bytes = 0;
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    bytes += static_cast<uint64_t>(st.st_size);
  }

  std::optional<Pattern> pattern;
  if (kind != Kind::Trees) {
    auto compiled = query::compile_query(query_text);
    if (!compiled.ok()) {
      std::fprintf(stderr, "%s\n", to_string(compiled.error()).c_str());
      return 1;
    }
    pattern = std::move(compiled).value();
  }
  const unsigned threads = worker_pool().threads;

  Treebank treebank{TreeSource{TreeSource::Kind::Files, {}, paths}};
  Counts counts;
  const auto start = std::chrono::steady_clock::now();
  if (kind == Kind::Search) {
    auto stream = std::move(treebank).match_iter(std::move(*pattern), ordered);
    if (!stream.ok()) {
      std::fprintf(stderr, "%s\n", stream.error().c_str());
      return 1;
    }
    counts = drain(*stream);
  } else {
    auto stream = kind == Kind::Filter ? std::move(treebank).filter(std::move(*pattern), ordered)
                                       : std::move(treebank).tree_iter(ordered);
    if (!stream.ok()) {
      std::fprintf(stderr, "%s\n", stream.error().c_str());
      return 1;
    }
    counts = drain(*stream);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%zu items=%llu errors=%llu bytes=%llu seconds=%.3f MBps=%.1f threads=%u\n",
              paths.size(), static_cast<unsigned long long>(counts.items),
              static_cast<unsigned long long>(counts.errors),
              static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6, threads);
  return 0;
}
