// Decodes the raw deflate data (RFC 1951) of one gzip member and checks the
// member's trailer, the CRC-32 and length of what it decoded (RFC 1952), with
// ISA-L's igzip where the build has it, else with zlib. The gzip header is not
// its business: the caller parses it and hands over the bytes after it.
//
// Thread safety: none; an Inflater is used by one thread at a time, but may be
// moved to another thread between uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "text/io_error.hpp"
#include "text/result.hpp"

namespace quorindale {

enum class InflateEngine : uint8_t {
  kZlib,  // zlib: always built in
  kIsal,  // ISA-L's igzip: two to three times zlib's speed; built in when found
};

// The engines of this build, the fastest first.
std::span<const InflateEngine> inflate_engines();

class Inflater {
 public:
  enum class Status : uint8_t {
    kOk,                // the input is used up, or the output full
    kMemberEnd,         // the data ended and the trailer matches it
    kCorrupt,           // the deflate data is invalid
    kChecksumMismatch,  // the trailer's CRC-32 or length is not the decoded data's
    kOutOfMemory,       // the engine could not allocate its window
  };

  // An inflater at the start of a member's data; fails only with "out of
  // memory".
  static Result<Inflater, IoError> create(InflateEngine engine = inflate_engines()[0]);

  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  ~Inflater();

  // Starts over at the data of a new member.
  void reset();

  // Decodes from `*in`, `*in_size` bytes, into `out`, at most `capacity`
  // bytes, and advances `*in` and `*in_size` past the bytes it has used; the
  // count written is `*produced`. Once it says kMemberEnd, `*in` points just
  // past the trailer. It may hold decoded bytes back while `out` is full, and
  // gives them out at the next call, even one with no input. After any status
  // but kOk, only reset() may follow.
  Status inflate(const unsigned char** in, size_t* in_size, unsigned char* out, size_t capacity,
                 size_t* produced);

 private:
  struct State;
  explicit Inflater(std::unique_ptr<State> state);
  // Heap-held: both engines' states are large, and zlib's points back at itself.
  std::unique_ptr<State> state_;
};

}  // namespace quorindale
