/*
 * Puts two inflate back ends behind one Inflater. The first is zlib in raw mode, with the CRC-32,
 * the length and the trailer checked here. The second is igzip, when the build defines
 * QUORINDALE_HAVE_ISAL, and it checks the trailer itself. create() fixes the engine for the
 * Inflater's life, and reset() and inflate() send each call to igzip when its engine exists, else
 * to zlib.
 */
#include "treebank/inflater.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#ifdef QUORINDALE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace quorindale {
namespace {

// Four bytes of CRC-32, then four of the decoded length, each little-endian.
constexpr size_t kTrailerSize = 8;

#ifdef QUORINDALE_HAVE_ISAL
constexpr InflateEngine kEngines[] = {InflateEngine::kIsal, InflateEngine::kZlib};
#else
constexpr InflateEngine kEngines[] = {InflateEngine::kZlib};
#endif

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// zlib inflates the data; the CRC-32 and the trailer are ours.
struct ZlibEngine {
  z_stream stream{};
  // True only once inflateInit2 succeeded, so the destructor calls inflateEnd only on a stream
  // zlib set up.
  bool ready = false;
  uint32_t crc = 0;
  // All bytes decoded in this member; the trailer compares only its low 32 bits, so a 5 GiB member
  // matches a trailer length of 1 GiB.
  uint64_t size = 0;
  // The trailer's bytes so far, once the data has ended.
  bool in_trailer = false;
  unsigned char trailer[kTrailerSize];
  size_t trailer_size = 0;

  ZlibEngine() = default;
  ZlibEngine(const ZlibEngine&) = delete;
  ZlibEngine& operator=(const ZlibEngine&) = delete;
  ~ZlibEngine() {
    if (ready) inflateEnd(&stream);
  }

  bool init() {
    // Raw inflate: the gzip framing is not zlib's.
    ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK;
    crc = crc32(0, nullptr, 0);
    return ready;
  }

  void reset() {
    // inflateReset keeps the window that init allocated; only the stream's position and this
    // member's sums start over.
    inflateReset(&stream);
    crc = crc32(0, nullptr, 0);
    size = 0;
    in_trailer = false;
    trailer_size = 0;
  }

  Inflater::Status inflate(const unsigned char** in, size_t* in_size, unsigned char* out,
                           size_t capacity, size_t* produced) {
    *produced = 0;
    if (!in_trailer) {
      stream.next_in = const_cast<Bytef*>(*in);
      // Clamped to uInt: larger buffers are taken over several calls, since the caller learns
      // through `*in_size` how much was used.
      stream.avail_in = static_cast<uInt>(std::min<size_t>(*in_size, UINT_MAX));
      stream.next_out = out;
      stream.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT_MAX));
      const uInt avail_in = stream.avail_in;
      const int status = ::inflate(&stream, Z_NO_FLUSH);
      *in += avail_in - stream.avail_in;
      *in_size -= avail_in - stream.avail_in;
      *produced = stream.next_out - out;
      // The CRC grows by exactly the bytes written this call, so the result does not depend on how
      // the output is cut.
      crc = crc32(crc, out, static_cast<uInt>(*produced));
      size += *produced;
      switch (status) {
        case Z_STREAM_END:
          // Breaks out of the switch rather than returning: bytes left after the deflate data in
          // this same call go straight into the trailer below.
          in_trailer = true;
          break;
        case Z_OK:
        case Z_BUF_ERROR:  // no progress: the input is used up or the output full
          return Inflater::Status::kOk;
        case Z_MEM_ERROR:
          return Inflater::Status::kOutOfMemory;
        default:
          return Inflater::Status::kCorrupt;
      }
    }
    // The trailer may come split over calls: 3 bytes now and 5 at the next call take trailer_size
    // to 3, then 8.
    const size_t step = std::min(kTrailerSize - trailer_size, *in_size);
    std::memcpy(trailer + trailer_size, *in, step);
    trailer_size += step;
    *in += step;
    *in_size -= step;
    // Still short of 8 bytes: kOk asks the caller for more input.
    if (trailer_size < kTrailerSize) return Inflater::Status::kOk;
    if (load_le32(trailer) != crc || load_le32(trailer + 4) != static_cast<uint32_t>(size)) {
      return Inflater::Status::kChecksumMismatch;
    }
    return Inflater::Status::kMemberEnd;
  }
};

#ifdef QUORINDALE_HAVE_ISAL
// igzip inflates the data and checks the trailer itself, which leaves the
// input just past it: its bit buffer may have read into the trailer.
struct IsalEngine {
  inflate_state state;

  IsalEngine() {
    isal_inflate_init(&state);
    // Set again after every reset, because the caller parses the header; igzip is asked for the
    // deflate data and the trailer check.
    state.crc_flag = ISAL_GZIP_NO_HDR_VER;
  }

  void reset() {
    isal_inflate_reset(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR_VER;
  }

  Inflater::Status inflate(const unsigned char** in, size_t* in_size, unsigned char* out,
                           size_t capacity, size_t* produced) {
    state.next_in = const_cast<uint8_t*>(*in);
    state.avail_in = static_cast<uint32_t>(std::min<size_t>(*in_size, UINT32_MAX));
    state.next_out = out;
    state.avail_out = static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX));
    const uint32_t avail_in = state.avail_in;
    const int status = isal_inflate(&state);
    *in += avail_in - state.avail_in;
    *in_size -= avail_in - state.avail_in;
    *produced = state.next_out - out;
    // Tested before the general failure test, so that a bad trailer is told apart from corrupt
    // data.
    if (status == ISAL_INCORRECT_CHECKSUM) return Inflater::Status::kChecksumMismatch;
    if (status < 0) return Inflater::Status::kCorrupt;
    if (state.block_state == ISAL_BLOCK_FINISH) return Inflater::Status::kMemberEnd;
    return Inflater::Status::kOk;
  }
};
#endif

}  // namespace

// One engine: igzip when `isal` is set, else zlib.
struct Inflater::State {
  ZlibEngine zlib;
#ifdef QUORINDALE_HAVE_ISAL
  std::unique_ptr<IsalEngine> isal;
#endif
};

std::span<const InflateEngine> inflate_engines() {
  return kEngines;
}

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

Result<Inflater, IoError> Inflater::create(InflateEngine engine) {
  auto state = std::make_unique<State>();
#ifdef QUORINDALE_HAVE_ISAL
  if (engine == InflateEngine::kIsal) {
    // The zlib engine stays uninitialised and unused; since `ready` stays false, its destructor
    // skips inflateEnd.
    state->isal = std::make_unique<IsalEngine>();
    return Inflater(std::move(state));
  }
#endif
  // Any failure of inflateInit2 is reported as "out of memory", the only error create() gives.
  if (!state->zlib.init()) return unexpected(IoError::own("out of memory"));
  return Inflater(std::move(state));
}

void Inflater::reset() {
#ifdef QUORINDALE_HAVE_ISAL
  if (state_->isal) {
    state_->isal->reset();
    return;
  }
#endif
  state_->zlib.reset();
}

Inflater::Status Inflater::inflate(const unsigned char** in, size_t* in_size, unsigned char* out,
                                   size_t capacity, size_t* produced) {
#ifdef QUORINDALE_HAVE_ISAL
  if (state_->isal) return state_->isal->inflate(in, in_size, out, capacity, produced);
#endif
  return state_->zlib.inflate(in, in_size, out, capacity, produced);
}

}  // namespace quorindale
