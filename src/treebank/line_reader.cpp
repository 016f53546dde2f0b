#include "treebank/line_reader.hpp"

#include <algorithm>

namespace quorindale {
namespace {

// Reads go straight into the line buffer; large reads keep system calls and
// decoder calls rare. A text's windows are as large.
constexpr size_t kBufferSize = 256 * 1024;

}  // namespace

LineReader::LineReader(SharedText text, const std::atomic<bool>* stop)
    : source_(std::move(text)), stop_(stop) {
  const std::string_view bytes = std::get<SharedText>(source_).view();
  data_ = bytes.data();
  capacity_ = bytes.size();
  end_ = std::min(kBufferSize, capacity_);
}

// A line of `longest_line` bytes fits with its line feed, and a buffer that
// never holds more cannot hold a longer one: the limit holds however the
// file's reads cut the line.
LineReader::LineReader(const std::atomic<bool>* stop, size_t longest_line)
    : max_capacity_(longest_line + 1), stop_(stop) {
  reserve(std::min(kBufferSize, max_capacity_));
}

void LineReader::reserve(size_t capacity) {
  std::unique_ptr<char[]> buffer(new char[capacity + kReadablePastEnd]);
  if (end_ > begin_) std::memcpy(buffer.get(), data_ + begin_, end_ - begin_);
  std::memset(buffer.get() + capacity, 0, kReadablePastEnd);
  buffer_ = std::move(buffer);
  data_ = buffer_.get();
  capacity_ = capacity;
  end_ -= begin_;
  scan_ -= begin_;
  begin_ = 0;
}

LineReader LineReader::over_text(SharedText text, const std::atomic<bool>* stop) {
  return LineReader(std::move(text), stop);
}

Result<LineReader, IoError> LineReader::open_file(std::string_view path,
                                                  const std::atomic<bool>* stop,
                                                  size_t longest_line) {
  Result<FileSource, IoError> file = FileSource::open(path);
  if (!file.ok()) return unexpected(std::move(file).error());
  LineReader reader(stop, longest_line);
  // A pipe's writer may send the magic bytes one at a time: the content is
  // judged on two bytes, or on all there is when the input ends before.
  size_t first = 0;
  while (first < 2 && first < reader.capacity_) {
    const Result<size_t, IoError> n =
        file->read(reader.buffer_.get() + first, reader.capacity_ - first, stop);
    if (!n.ok()) return unexpected(n.error());
    if (*n == 0) break;
    first += *n;
  }
  reader.source_may_wait_ = file->may_wait();
  const std::string_view start(reader.data_, first);
  if (start.size() >= 2 && start[0] == '\x1F' && start[1] == '\x8B') {
    reader.source_ = GzipSource::open(std::move(*file), start, inflate_engines()[0], stop);
  } else {
    reader.source_ = std::move(*file);
    reader.end_ = first;
  }
  return reader;
}

LineReader::Status LineReader::give_up(Status status) {
  source_at_end_ = true;
  begin_ = scan_ = end_;
  return status;
}

Result<size_t, LineReader::Status> LineReader::read_more(IoError* error, bool at_hand) {
  // A long line or a slow file may keep the reader here long after its
  // consumer has gone.
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    return unexpected(Status::kStopped);
  }
  if (std::holds_alternative<SharedText>(source_)) return std::min(kBufferSize, capacity_ - end_);
  // Make room: drop consumed bytes, and grow only for a line longer than the
  // buffer. Growth doubles, so a long line costs linear time overall.
  if (begin_ > 0) {
    std::memmove(buffer_.get(), data_ + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // The whole buffer is one line without its end.
    if (capacity_ == max_capacity_) return unexpected(Status::kTooLong);
    reserve(std::min(max_capacity_, std::max(kBufferSize, capacity_ * 2)));
  }
  char* const out = buffer_.get() + end_;
  const size_t room = capacity_ - end_;
  FileSource* const file = std::get_if<FileSource>(&source_);
  GzipSource* const gzip = std::get_if<GzipSource>(&source_);
  const Result<size_t, IoError> n =
      file != nullptr ? (at_hand ? file->read_at_hand(out, room) : file->read(out, room, stop_))
      : at_hand       ? gzip->read_at_hand(out, room)
                      : gzip->read(out, room, stop_);
  if (n.ok()) return *n;
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    return unexpected(Status::kStopped);
  }
  *error = n.error();
  return unexpected(Status::kError);
}

LineReader::Status LineReader::next_line_slow(std::string_view* line, IoError* error,
                                              bool may_wait) {
  const bool at_hand = !may_wait && source_may_wait_;
  scan_ = end_;
  for (;;) {
    if (source_at_end_) {
      if (begin_ == end_) return Status::kEnd;
      *line = std::string_view(data_ + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      return Status::kLine;
    }
    const Result<size_t, Status> n = read_more(error, at_hand);
    if (!n.ok()) return give_up(n.error());
    if (*n == 0 && at_hand) return Status::kLater;
    if (*n == 0) {
      source_at_end_ = true;
      continue;
    }
    end_ += *n;
    const void* nl = std::memchr(data_ + scan_, '\n', end_ - scan_);
    if (nl == nullptr) {
      scan_ = end_;
      continue;
    }
    const size_t at = static_cast<const char*>(nl) - data_;
    *line = std::string_view(data_ + begin_, at - begin_);
    begin_ = scan_ = at + 1;
    return Status::kLine;
  }
}

}  // namespace quorindale
