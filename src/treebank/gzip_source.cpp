#include "treebank/gzip_source.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quorindale {
namespace {

constexpr size_t kInputSize = 128 * 1024;
// The longest file name or comment that a header may carry.
constexpr size_t kMaxHeaderField = 65535;

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xE0;

IoError invalid_header() {
  return IoError::own("invalid gzip header");
}
IoError unexpected_end() {
  return IoError::own("unexpected end of file");
}

uint32_t load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

struct GzipSource::State {
  FileSource file;
  std::unique_ptr<unsigned char[]> input;
  size_t input_capacity;
  bool file_at_end = false;
  z_stream stream{};
  bool stream_ready = false;
  // CRC-32 of the header bytes consumed so far, for the optional header CRC.
  uint32_t header_crc = 0;
  // CRC-32 and length of the data decoded so far, for the trailer.
  uint32_t data_crc = 0;
  uint64_t data_size = 0;
  bool done = false;
  // Once set, every read returns it.
  std::optional<IoError> failure;

  State(FileSource f, size_t capacity)
      : file(std::move(f)), input(new unsigned char[capacity]), input_capacity(capacity) {}
  ~State() {
    if (stream_ready) inflateEnd(&stream);
  }

  // Makes input available: true when there is some, false at the end of the
  // file, or the error of the read.
  Result<bool, IoError> fill() {
    if (stream.avail_in > 0) return true;
    if (file_at_end) return false;
    const Result<size_t, IoError> n =
        file.read(reinterpret_cast<char*>(input.get()), input_capacity);
    if (!n.ok()) return unexpected(n.error());
    if (*n == 0) {
      file_at_end = true;
      return false;
    }
    stream.next_in = input.get();
    stream.avail_in = static_cast<uInt>(*n);
    return true;
  }

  // Consumes `n` bytes of the header into `out` (which may be null to skip).
  std::optional<IoError> take(unsigned char* out, size_t n) {
    while (n > 0) {
      const Result<bool, IoError> more = fill();
      if (!more.ok()) return more.error();
      if (!*more) return unexpected_end();
      const size_t step = std::min<size_t>(n, stream.avail_in);
      if (out != nullptr) {
        std::memcpy(out, stream.next_in, step);
        out += step;
      }
      consume(step);
      n -= step;
    }
    return std::nullopt;
  }

  // Consumes a zero-terminated field of the header, terminator included.
  std::optional<IoError> skip_field() {
    size_t length = 0;
    for (;;) {
      const Result<bool, IoError> more = fill();
      if (!more.ok()) return more.error();
      if (!*more) return unexpected_end();
      const void* zero = std::memchr(stream.next_in, 0, stream.avail_in);
      const size_t before =
          zero ? static_cast<const unsigned char*>(zero) - stream.next_in : stream.avail_in;
      length += before;
      if (length > kMaxHeaderField) return IoError::own("gzip header field too long");
      consume(zero ? before + 1 : before);
      if (zero) return std::nullopt;
    }
  }

  // Also feeds the header CRC, which means nothing once the header is done.
  void consume(size_t n) {
    header_crc = crc32(header_crc, stream.next_in, static_cast<uInt>(n));
    stream.next_in += n;
    stream.avail_in -= static_cast<uInt>(n);
  }

  std::optional<IoError> parse_header() {
    unsigned char fixed[10];
    // Method and flags are checked as soon as they are read, so a short file
    // with a bad method still reads as an invalid header.
    if (auto e = take(fixed, 3)) return e;
    if (fixed[0] != 0x1F || fixed[1] != 0x8B || fixed[2] != Z_DEFLATED) return invalid_header();
    if (auto e = take(fixed + 3, 1)) return e;
    const uint8_t flags = fixed[3];
    if (flags & kFlagsReserved) return invalid_header();
    if (auto e = take(fixed + 4, 6)) return e;
    if (flags & kFlagExtra) {
      unsigned char length[2];
      if (auto e = take(length, 2)) return e;
      if (auto e = take(nullptr, length[0] | (size_t{length[1]} << 8))) return e;
    }
    if (flags & kFlagName) {
      if (auto e = skip_field()) return e;
    }
    if (flags & kFlagComment) {
      if (auto e = skip_field()) return e;
    }
    if (flags & kFlagHeaderCrc) {
      const uint32_t expected = header_crc & 0xFFFF;
      unsigned char crc[2];
      if (auto e = take(crc, 2)) return e;
      if ((crc[0] | (uint32_t{crc[1]} << 8)) != expected) return invalid_header();
    }
    return std::nullopt;
  }

  std::optional<IoError> check_trailer() {
    unsigned char trailer[8];
    if (auto e = take(trailer, 8)) return e;
    if (load_le32(trailer) != data_crc ||
        load_le32(trailer + 4) != static_cast<uint32_t>(data_size)) {
      return IoError::own("corrupt gzip stream does not have a matching checksum");
    }
    return std::nullopt;
  }
};

GzipSource::GzipSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipSource::GzipSource(GzipSource&&) noexcept = default;
GzipSource& GzipSource::operator=(GzipSource&&) noexcept = default;
GzipSource::~GzipSource() = default;

GzipSource GzipSource::open(FileSource file, std::string_view start) {
  auto state = std::make_unique<State>(std::move(file), std::max(kInputSize, start.size()));
  State& s = *state;
  std::memcpy(s.input.get(), start.data(), start.size());
  s.stream.next_in = s.input.get();
  s.stream.avail_in = static_cast<uInt>(start.size());
  s.header_crc = crc32(0, nullptr, 0);
  s.data_crc = crc32(0, nullptr, 0);
  s.failure = s.parse_header();
  if (!s.failure) {
    // Raw inflate: the gzip framing is ours.
    if (inflateInit2(&s.stream, -MAX_WBITS) == Z_OK) {
      s.stream_ready = true;
    } else {
      s.failure = IoError::own("out of memory");
    }
  }
  return GzipSource(std::move(state));
}

Result<size_t, IoError> GzipSource::read(char* out, size_t capacity) {
  State& s = *state_;
  if (s.failure) return unexpected(*s.failure);
  if (s.done || capacity == 0) return size_t{0};

  unsigned char* const begin = reinterpret_cast<unsigned char*>(out);
  s.stream.next_out = begin;
  s.stream.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT32_MAX));
  bool member_end = false;
  while (s.stream.avail_out > 0) {
    const Result<bool, IoError> more = s.fill();
    if (!more.ok()) {
      s.failure = more.error();
      break;
    }
    const bool input_ended = !*more;
    const uInt room_before = s.stream.avail_out;
    const int status = inflate(&s.stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      member_end = true;
      break;
    }
    if (status == Z_MEM_ERROR) {
      s.failure = IoError::own("out of memory");
      break;
    }
    if (input_ended) {
      // zlib may still hold bytes it decoded from earlier input (the rest of
      // a copy that filled the last buffer): a cut file gives them all first.
      if (s.stream.avail_out < room_before) continue;
      s.failure = unexpected_end();
      break;
    }
    // Z_BUF_ERROR means no progress, which with input and room left would loop forever.
    if (status != Z_OK) {
      s.failure = IoError::own("corrupt deflate stream");
      break;
    }
  }
  const size_t produced = s.stream.next_out - begin;
  s.data_crc = crc32(s.data_crc, begin, static_cast<uInt>(produced));
  s.data_size += produced;
  if (member_end) {
    s.failure = s.check_trailer();
    s.done = !s.failure;
  }
  if (produced > 0) return produced;
  if (s.failure) return unexpected(*s.failure);
  return size_t{0};
}

}  // namespace quorindale
