// Reads CoNLL-U files (plain or gzip) with the reader, one after the other on
// one thread, and prints one line:
//   files=F trees=T words=W errors=E bytes=B seconds=S MBps=X
// Trees and errors are counted as the reader yields them, words summed over the
// trees, bytes are the files' sizes on disk, and MBps is bytes / seconds / 1e6.
// With --hold N the last N trees read stay alive, the oldest dropped as each
// new one comes: the trees a stream has read and its consumer has not yet
// dropped, which cost the reader cache misses of their own.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "treebank/conllu.hpp"

int main(int argc, char** argv) {
  using quorindale::Tree;
  using quorindale::conllu::TreeIterator;
  int first = 1;
  size_t hold = 0;
  if (argc > 2 && std::strcmp(argv[1], "--hold") == 0) {
    hold = std::strtoull(argv[2], nullptr, 10);
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--hold N] FILE...\n", argv[0]);
    return 2;
  }
  uint64_t bytes = 0;
  for (int i = first; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::perror(argv[i]);
      return 1;
    }
    bytes += static_cast<uint64_t>(st.st_size);
  }

  uint64_t trees = 0;
  uint64_t words = 0;
  uint64_t errors = 0;
  std::deque<Tree> held;
  const auto start = std::chrono::steady_clock::now();
  for (int i = first; i < argc; ++i) {
    auto reader = TreeIterator::from_file(argv[i]);
    if (!reader.ok()) {
      std::fprintf(stderr, "Failed to open file %s: %s\n", argv[i], reader.error().text().c_str());
      return 1;
    }
    while (auto item = reader->next()) {
      if (item->ok()) {
        ++trees;
        words += (*item)->words.size();
        if (hold > 0) {
          if (held.size() == hold) held.pop_front();
          held.push_back(std::move(*item).value());
        }
      } else {
        ++errors;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%d trees=%llu words=%llu errors=%llu bytes=%llu seconds=%.3f MBps=%.1f\n",
              argc - first, static_cast<unsigned long long>(trees),
              static_cast<unsigned long long>(words), static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6);
  return 0;
}
