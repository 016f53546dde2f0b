#include "treebank/file_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "temp_dir.hpp"

namespace quorindale {
namespace {

using namespace std::chrono_literals;

// The bytes of `source` up to its end, read `capacity` at a time, or the text
// of the error that ended them.
std::string read_all(FileSource& source, const std::atomic<bool>* stop, size_t capacity = 64) {
  std::string got;
  std::string piece(capacity, '\0');
  for (;;) {
    const Result<size_t, IoError> n = source.read(piece.data(), capacity, stop);
    if (!n.ok()) return got + "<" + n.error().text() + ">";
    if (*n == 0) return got;
    got.append(piece, 0, *n);
  }
}

void write_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A FIFO gives "no bytes" both before its first writer comes and once its
// last has gone: the source waits through the first and ends at the second,
// whenever the writer comes and however it writes, with a stop flag that is
// never set as without one.
TEST(FileSource, ReadsWhatAFifosWriterSendsWheneverItComes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds writer_comes_after;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"late writer, pieces", 100ms, {"1\ta", "\tb\n", "\n2\tc"}},
      {"late writer, nothing written", 100ms, {}},
      {"prompt writer", 0ms, {"whole\n"}},
  };
  const std::atomic<bool> never{false};
  for (const Case& c : cases) {
    for (const std::atomic<bool>* stop : {static_cast<const std::atomic<bool>*>(nullptr), &never}) {
      SCOPED_TRACE(std::string(c.name) + (stop ? ", with a stop flag" : ""));
      TempDir dir;
      const std::string path = dir.fifo("fifo");
      Result<FileSource, IoError> source = FileSource::open(path);
      ASSERT_TRUE(source.ok());
      std::thread writer([&] {
        std::this_thread::sleep_for(c.writer_comes_after);
        const int fd = ::open(path.c_str(), O_WRONLY);
        for (const std::string& piece : c.pieces) {
          write_all(fd, piece);
          std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
      });
      std::string expected;
      for (const std::string& piece : c.pieces)
        expected += piece;
      EXPECT_EQ(read_all(*source, stop, 3), expected);
      writer.join();
    }
  }
}

// A read that waits for bytes that never come gives up once its stop flag is
// set: a FIFO no writer opens, and one whose writer sent some bytes and idles.
TEST(FileSource, AWaitGivesUpOnceItsStopFlagIsSet) {
  for (const bool writer_sends : {false, true}) {
    SCOPED_TRACE(writer_sends ? "idle writer" : "no writer");
    TempDir dir;
    const std::string path = dir.fifo("fifo");
    Result<FileSource, IoError> source = FileSource::open(path);
    ASSERT_TRUE(source.ok());
    int writer = -1;
    if (writer_sends) {
      writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      write_all(writer, "abc");
    }
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.store(true);
    });
    EXPECT_EQ(read_all(*source, &stop), std::string(writer_sends ? "abc" : "") + "<" +
                                            IoError::from_os(ECANCELED).text() + ">");
    stopper.join();
    if (writer >= 0) ::close(writer);
  }
}

// A read of what is at hand never waits: it gives what the file has, and 0
// when it has nothing now, before a FIFO's writer comes, while it sends
// nothing, once it has gone, and at the end of a regular file.
TEST(FileSource, AReadOfWhatIsAtHandNeverWaits) {
  TempDir dir;
  const std::string path = dir.fifo("fifo");
  Result<FileSource, IoError> fifo = FileSource::open(path);
  ASSERT_TRUE(fifo.ok());
  char piece[16];
  const auto at_hand = [&](FileSource& source) {
    const Result<size_t, IoError> n = source.read_at_hand(piece, sizeof piece);
    return n.ok() ? std::string(piece, *n) : "<" + n.error().text() + ">";
  };
  EXPECT_EQ(at_hand(*fifo), "") << "before the writer";
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(at_hand(*fifo), "") << "nothing sent";
  write_all(writer, "abc");
  EXPECT_EQ(at_hand(*fifo), "abc");
  EXPECT_EQ(at_hand(*fifo), "") << "all taken";
  write_all(writer, "de");
  ::close(writer);
  EXPECT_EQ(at_hand(*fifo), "de");
  EXPECT_EQ(at_hand(*fifo), "") << "the writer gone";
  EXPECT_EQ(read_all(*fifo, nullptr), "");

  Result<FileSource, IoError> plain = FileSource::open(dir.file("plain", "0123456789"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(at_hand(*plain), "0123456789");
  EXPECT_EQ(at_hand(*plain), "") << "the end";
}

// A child shares the file's offset with its parent: a read in the child would
// take the parent's bytes. It fails at once instead, and the parent reads on
// where it was.
TEST(FileSource, AChildReadsNothingOfWhatItInherited) {
  TempDir dir;
  Result<FileSource, IoError> source = FileSource::open(dir.file("plain", "0123456789"));
  ASSERT_TRUE(source.ok());
  char first[3];
  ASSERT_EQ(*source->read(first, 3), 3u);
  expect_child_succeeds([&] {
    char piece[16];
    const Result<size_t, IoError> n = source->read(piece, sizeof piece);
    const Result<size_t, IoError> at_hand = source->read_at_hand(piece, sizeof piece);
    return !n.ok() && n.error().code == EBADF && !at_hand.ok() && at_hand.error().code == EBADF ? 0
                                                                                                : 1;
  });
  EXPECT_EQ(read_all(*source, nullptr), "3456789");
}

// A fork while a parent thread waits in poll() for a FIFO's writer leaves
// that wait alone: the child's read neither waits nor takes a byte, and the
// parent's thread reads all the writer sends.
TEST(FileSource, AForkLeavesTheParentsWaitForAFifoAlone) {
  TempDir dir;
  const std::string path = dir.fifo("fifo");
  Result<FileSource, IoError> source = FileSource::open(path);
  ASSERT_TRUE(source.ok());
  std::string got;
  std::thread reader([&] { got = read_all(*source, nullptr); });
  std::this_thread::sleep_for(100ms);
  expect_child_succeeds([&] {
    char piece[16];
    const Result<size_t, IoError> n = source->read(piece, sizeof piece);
    return !n.ok() && n.error().code == EBADF ? 0 : 1;
  });
  const int writer = ::open(path.c_str(), O_WRONLY);
  write_all(writer, "every byte\n");
  ::close(writer);
  reader.join();
  EXPECT_EQ(got, "every byte\n");
}

}  // namespace
}  // namespace quorindale
