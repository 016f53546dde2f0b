#include "treebank/gzip_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "gzip_builders.hpp"
#include "temp_dir.hpp"

namespace quorindale {
namespace {

using namespace std::chrono_literals;

// Lines that differ, so that the text does not shrink to nothing in gzip.
std::string text_of(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += std::to_string(i * 7919 % 100003) + "\tword" + std::to_string(i) + "\n";
  return text;
}

// A source over the file at `path`, opened as the reader opens it.
GzipSource open_source(const std::string& path, const std::atomic<bool>* stop = nullptr) {
  Result<FileSource, IoError> file = FileSource::open(path);
  EXPECT_TRUE(file.ok());
  char magic[2];
  EXPECT_EQ(*file->read(magic, 2, stop), 2u);
  return GzipSource::open(std::move(*file), std::string_view(magic, 2), inflate_engines()[0], stop);
}

// The rest of `source`, or what it read before its error and the error's
// text.
std::string read_all(GzipSource& source, const std::atomic<bool>* stop = nullptr) {
  std::string got;
  std::string piece(100000, '\0');
  for (;;) {
    const Result<size_t, IoError> n = source.read(piece.data(), piece.size(), stop);
    if (!n.ok()) return got + "<" + n.error().text() + ">";
    if (*n == 0) return got;
    got.append(piece, 0, *n);
  }
}

// The decoding thread does not exist in a child, and may have held the
// source's lock at the fork: a child that drops the source it inherited (or
// tries to read it) must neither join nor wait, and the parent's source reads
// on as if nothing happened.
TEST(GzipSource, AChildDropsWhatItInheritedWhileTheThreadDecodes) {
  const std::string text = text_of((GzipSource::kChunks + 4) * GzipSource::kChunkSize);
  TempDir dir;
  GzipSource source = open_source(dir.file("text.gz", gzip(text)));
  // The reader has taken one chunk: the thread decodes the next, or waits for
  // room once every chunk is full.
  std::string got(GzipSource::kChunkSize, '\0');
  ASSERT_EQ(*source.read(got.data(), got.size()), got.size());
  expect_child_succeeds([&] {
    char piece[16];
    const Result<size_t, IoError> n = source.read(piece, sizeof piece);
    if (n.ok() || n.error().code != EBADF) return 1;
    GzipSource dropped = std::move(source);
    return 0;
  });
  got += read_all(source);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
}

// A gzip file whose writer stalls: the reader's wait for the thread gives up
// once its stop flag is set, and dropping the source ends the thread's wait
// for the writer, with or without a stop flag.
TEST(GzipSource, StopAndDropEndTheWaitsForAStalledWriter) {
  const std::string text = text_of(4 * GzipSource::kChunkSize);
  const std::string packed = gzip(text);
  for (const bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "stop flag set" : "dropped");
    TempDir dir;
    const std::string path = dir.fifo("fifo");
    std::atomic<bool> stop{false};
    Result<FileSource, IoError> file = FileSource::open(path);
    ASSERT_TRUE(file.ok());
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Less than a pipe holds, and a small part of the file.
    const std::string start = packed.substr(0, 32 * 1024);
    ASSERT_EQ(::write(writer, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    char magic[2];
    ASSERT_EQ(*file->read(magic, 2), 2u);
    std::optional<GzipSource> source =
        GzipSource::open(std::move(*file), std::string_view(magic, 2), inflate_engines()[0], &stop);
    if (stops) {
      std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.store(true);
      });
      const std::string got = read_all(*source, &stop);
      stopper.join();
      const std::string canceled = "<" + IoError::from_os(ECANCELED).text() + ">";
      ASSERT_TRUE(got.ends_with(canceled));
      EXPECT_TRUE(text.starts_with(got.substr(0, got.size() - canceled.size())));
    } else {
      std::this_thread::sleep_for(100ms);
    }
    source.reset();
    ::close(writer);
  }
}

}  // namespace
}  // namespace quorindale
