#include "treebank/line_reader.hpp"

#include <algorithm>
#include <type_traits>

namespace quorindale {
namespace {

// Reads go straight into the line buffer; large reads keep system calls and
// decoder calls rare.
constexpr size_t kBufferSize = 256 * 1024;

}  // namespace

LineReader::LineReader(size_t capacity, Source source) : source_(std::move(source)) {
  reserve(capacity);
}

void LineReader::reserve(size_t capacity) {
  std::unique_ptr<char[]> data(new char[capacity + kReadablePastEnd]);
  if (end_ > begin_) std::memcpy(data.get(), data_.get() + begin_, end_ - begin_);
  std::memset(data.get() + capacity, 0, kReadablePastEnd);
  data_ = std::move(data);
  capacity_ = capacity;
  end_ -= begin_;
  scan_ -= begin_;
  begin_ = 0;
}

LineReader LineReader::over_text(std::string_view text) {
  LineReader reader(text.size(), std::monostate());
  std::memcpy(reader.data_.get(), text.data(), text.size());
  reader.end_ = text.size();
  reader.source_at_end_ = true;
  return reader;
}

Result<LineReader, IoError> LineReader::open_file(std::string_view path) {
  Result<FileSource, IoError> file = FileSource::open(path);
  if (!file.ok()) return unexpected(std::move(file).error());
  LineReader reader(kBufferSize, std::monostate());
  const Result<size_t, IoError> first = file->read(reader.data_.get(), reader.capacity_);
  if (!first.ok()) return unexpected(first.error());
  const std::string_view start(reader.data_.get(), *first);
  if (start.size() >= 2 && start[0] == '\x1F' && start[1] == '\x8B') {
    reader.source_ = GzipSource::open(std::move(*file), start);
  } else {
    reader.source_ = std::move(*file);
    reader.end_ = *first;
  }
  return reader;
}

LineReader::Status LineReader::next_line_slow(std::string_view* line, IoError* error) {
  scan_ = end_;
  for (;;) {
    if (source_at_end_) {
      if (begin_ == end_) return Status::kEnd;
      *line = std::string_view(data_.get() + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      return Status::kLine;
    }
    // Make room: drop consumed bytes, and grow only for a line longer than
    // the buffer. Growth doubles, so a long line costs linear time overall.
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_) reserve(std::max(kBufferSize, capacity_ * 2));
    const Result<size_t, IoError> n = std::visit(
        [this](auto& source) -> Result<size_t, IoError> {
          if constexpr (std::is_same_v<std::decay_t<decltype(source)>, std::monostate>) {
            return size_t{0};
          } else {
            return source.read(data_.get() + end_, capacity_ - end_);
          }
        },
        source_);
    if (!n.ok()) {
      *error = n.error();
      source_at_end_ = true;
      begin_ = scan_ = end_;
      return Status::kError;
    }
    if (*n == 0) {
      source_at_end_ = true;
      continue;
    }
    end_ += *n;
    const void* nl = std::memchr(data_.get() + scan_, '\n', end_ - scan_);
    if (nl == nullptr) {
      scan_ = end_;
      continue;
    }
    const size_t at = static_cast<const char*>(nl) - data_.get();
    *line = std::string_view(data_.get() + begin_, at - begin_);
    begin_ = scan_ = at + 1;
    return Status::kLine;
  }
}

}  // namespace quorindale
