// Reads CoNLL-U files (plain or gzip) with the reader, one after the other on
// one thread, and prints one line:
//   files=F trees=T words=W errors=E bytes=B seconds=S MBps=X
// Trees and errors are counted as the reader yields them, words summed over the
// trees, bytes are the files' sizes on disk, and MBps is bytes / seconds / 1e6.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "treebank/conllu.hpp"

int main(int argc, char** argv) {
  using quorindale::conllu::TreeIterator;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  uint64_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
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
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    auto reader = TreeIterator::from_file(argv[i]);
    if (!reader.ok()) {
      std::fprintf(stderr, "Failed to open file %s: %s\n", argv[i], reader.error().text().c_str());
      return 1;
    }
    while (auto item = reader->next()) {
      if (item->ok()) {
        ++trees;
        words += (*item)->words.size();
      } else {
        ++errors;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%d trees=%llu words=%llu errors=%llu bytes=%llu seconds=%.3f MBps=%.1f\n",
              argc - 1, static_cast<unsigned long long>(trees),
              static_cast<unsigned long long>(words), static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6);
  return 0;
}
