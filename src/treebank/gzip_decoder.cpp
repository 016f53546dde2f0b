#include "treebank/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quorindale {
namespace {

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

// What a read of the file made available.
enum class Input : uint8_t {
  kSome,   // input to use
  kEnd,    // the end of the file
  kLater,  // nothing now, and the read may not wait for more
};

// Why the parse of a header stopped short: its error, or, without one, bytes
// that are not at hand while the read may not wait for them.
struct Halt {
  std::optional<IoError> error;
};

}  // namespace

struct GzipDecoder::State {
  FileSource file;
  std::unique_ptr<unsigned char[]> input;
  size_t input_capacity;
  // The input not yet used is [next_in, next_in + avail_in).
  const unsigned char* next_in = nullptr;
  size_t avail_in = 0;
  bool file_at_end = false;
  // Set once a member's header has been parsed, until its trailer is read.
  std::optional<Inflater> inflater;
  InflateEngine engine;
  bool in_member = false;
  // CRC-32 of the header bytes consumed so far, for the optional header CRC.
  uint32_t header_crc = 0;
  // Set when the input ended after a member's trailer, padding aside.
  bool done = false;
  // Once set, every read returns it.
  std::optional<IoError> failure;
  // Cleared while the read in progress holds decoded bytes: a pipe's writer
  // may wait for the trees in them before it sends more, so the file is then
  // read only for the bytes it has at hand.
  bool may_wait = true;
  // While a header is parsed without waiting: where it starts. Its bytes are
  // kept in the input, so that the header can be parsed again from its start
  // once the rest of it has come.
  const unsigned char* header_start = nullptr;

  State(FileSource f, size_t capacity, InflateEngine e)
      : file(std::move(f)),
        input(new unsigned char[capacity]),
        input_capacity(capacity),
        engine(e) {}

  // The stop flag that the file's reads look at: the one given to the call of
  // open or read in progress, which sets it; never read between calls.
  const std::atomic<bool>* stop = nullptr;

  // Makes input available, or tells why there is none; or the error of the
  // read.
  Result<Input, IoError> fill() {
    if (avail_in > 0) return Input::kSome;
    if (file_at_end) return Input::kEnd;
    unsigned char* to = input.get();
    if (header_start != nullptr) {
      const size_t kept = next_in - header_start;
      std::memmove(to, header_start, kept);
      header_start = to;
      to += kept;
      next_in = to;
    }
    const size_t room = input_capacity - (to - input.get());
    // A header longer than the input is parsed by a read that may wait.
    if (room == 0) return Input::kLater;
    const Result<size_t, IoError> n = may_wait
                                          ? file.read(reinterpret_cast<char*>(to), room, stop)
                                          : file.read_at_hand(reinterpret_cast<char*>(to), room);
    if (!n.ok()) return unexpected(n.error());
    if (*n == 0) {
      // Without waiting, a FIFO gives 0 both when its writers have gone and
      // when they have sent nothing more yet: a read that waits tells which.
      if (!may_wait) return Input::kLater;
      file_at_end = true;
      return Input::kEnd;
    }
    next_in = to;
    avail_in = *n;
    return Input::kSome;
  }

  // Consumes `n` bytes of the header into `out` (which may be null to skip).
  std::optional<Halt> take(unsigned char* out, size_t n) {
    while (n > 0) {
      const Result<Input, IoError> more = fill();
      if (!more.ok()) return Halt{more.error()};
      if (*more == Input::kLater) return Halt{};
      if (*more == Input::kEnd) return Halt{unexpected_end()};
      const size_t step = std::min(n, avail_in);
      if (out != nullptr) {
        std::memcpy(out, next_in, step);
        out += step;
      }
      consume(step);
      n -= step;
    }
    return std::nullopt;
  }

  // Consumes a zero-terminated field of the header, terminator included.
  std::optional<Halt> skip_field() {
    size_t length = 0;
    for (;;) {
      const Result<Input, IoError> more = fill();
      if (!more.ok()) return Halt{more.error()};
      if (*more == Input::kLater) return Halt{};
      if (*more == Input::kEnd) return Halt{unexpected_end()};
      const void* zero = std::memchr(next_in, 0, avail_in);
      const size_t before = zero ? static_cast<const unsigned char*>(zero) - next_in : avail_in;
      length += before;
      if (length > kMaxHeaderField) return Halt{IoError::own("gzip header field too long")};
      consume(zero ? before + 1 : before);
      if (zero) return std::nullopt;
    }
  }

  void consume(size_t n) {
    header_crc = crc32(header_crc, next_in, static_cast<uInt>(n));
    next_in += n;
    avail_in -= n;
  }

  // Each byte of the magic and the method is checked as soon as it is read,
  // so that foreign bytes after a member read as an invalid header however
  // few they are, while a header cut short reads as the end of the file.
  std::optional<Halt> parse_header() {
    header_crc = crc32(0, nullptr, 0);
    unsigned char fixed[10];
    constexpr unsigned char kStart[3] = {0x1F, 0x8B, Z_DEFLATED};
    for (int i = 0; i < 3; ++i) {
      if (auto e = take(fixed + i, 1)) return e;
      if (fixed[i] != kStart[i]) return Halt{invalid_header()};
    }
    if (auto e = take(fixed + 3, 1)) return e;
    const uint8_t flags = fixed[3];
    if (flags & kFlagsReserved) return Halt{invalid_header()};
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
      if ((crc[0] | (uint32_t{crc[1]} << 8)) != expected) return Halt{invalid_header()};
    }
    return std::nullopt;
  }

  // Parses the next member's header and readies the inflater for its data.
  // A header not yet whole when the read may not wait is left unparsed.
  std::optional<Halt> start_member() {
    if (!may_wait) header_start = next_in;
    std::optional<Halt> halt = parse_header();
    if (halt && !halt->error) {
      avail_in += next_in - header_start;
      next_in = header_start;
    }
    header_start = nullptr;
    if (halt) return halt;
    if (inflater) {
      inflater->reset();
    } else {
      Result<Inflater, IoError> created = Inflater::create(engine);
      if (!created.ok()) return Halt{created.error()};
      inflater.emplace(std::move(*created));
    }
    in_member = true;
    return std::nullopt;
  }

  // After a member: skips zero bytes of padding, then starts the next member
  // if anything else follows: kSome once it has started, kEnd at the end of
  // the file.
  Result<Input, IoError> next_member() {
    for (;;) {
      const Result<Input, IoError> more = fill();
      if (!more.ok() || *more != Input::kSome) return more;
      while (avail_in > 0 && *next_in == 0) {
        ++next_in;
        --avail_in;
      }
      if (avail_in == 0) continue;
      if (std::optional<Halt> halt = start_member()) {
        if (!halt->error) return Input::kLater;
        return unexpected(*halt->error);
      }
      return Input::kSome;
    }
  }
};

GzipDecoder::GzipDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;
GzipDecoder::~GzipDecoder() = default;

GzipDecoder GzipDecoder::open(FileSource file, std::string_view start, InflateEngine engine,
                              const std::atomic<bool>* stop) {
  auto state = std::make_unique<State>(std::move(file), std::max(kInputSize, start.size()), engine);
  State& s = *state;
  s.stop = stop;
  std::memcpy(s.input.get(), start.data(), start.size());
  s.next_in = s.input.get();
  s.avail_in = start.size();
  if (std::optional<Halt> halt = s.start_member()) s.failure = halt->error;
  return GzipDecoder(std::move(state));
}

Result<size_t, IoError> GzipDecoder::read(char* out, size_t capacity,
                                          const std::atomic<bool>* stop) {
  return decode(out, capacity, stop, true);
}

Result<size_t, IoError> GzipDecoder::read_at_hand(char* out, size_t capacity) {
  return decode(out, capacity, nullptr, false);
}

Result<size_t, IoError> GzipDecoder::decode(char* out, size_t capacity,
                                            const std::atomic<bool>* stop, bool may_wait) {
  State& s = *state_;
  if (s.failure) return unexpected(*s.failure);
  s.stop = stop;
  unsigned char* const begin = reinterpret_cast<unsigned char*>(out);
  size_t produced = 0;
  while (produced < capacity && !s.done) {
    s.may_wait = may_wait && produced == 0;
    if (!s.in_member) {
      const Result<Input, IoError> next = s.next_member();
      if (!next.ok()) {
        s.failure = next.error();
        break;
      }
      if (*next == Input::kLater) break;
      s.done = *next == Input::kEnd;
      continue;
    }
    const Result<Input, IoError> more = s.fill();
    if (!more.ok()) {
      s.failure = more.error();
      break;
    }
    if (*more == Input::kLater) break;
    size_t n = 0;
    const size_t avail_before = s.avail_in;
    const Inflater::Status status =
        s.inflater->inflate(&s.next_in, &s.avail_in, begin + produced, capacity - produced, &n);
    produced += n;
    if (status == Inflater::Status::kOk) {
      if (n > 0 || s.avail_in < avail_before) continue;
      // No progress: without input, the inflater waits for bytes that the
      // file no longer has; with input and room, the data cannot go on.
      s.failure = s.avail_in == 0 ? unexpected_end() : IoError::own("corrupt deflate stream");
      break;
    }
    if (status == Inflater::Status::kMemberEnd) {
      s.in_member = false;
      continue;
    }
    s.failure = status == Inflater::Status::kCorrupt ? IoError::own("corrupt deflate stream")
                : status == Inflater::Status::kChecksumMismatch
                    ? IoError::own("corrupt gzip stream does not have a matching checksum")
                    : IoError::own("out of memory");
    break;
  }
  if (produced > 0) return produced;
  if (s.failure) return unexpected(*s.failure);
  return size_t{0};
}

}  // namespace quorindale
