// Gzip members built by hand, with any header fields, for the tests of the
// gzip reader: whole members, and members whose deflate data breaks after a
// given text.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale {

// The raw deflate data of `text` that `stream` gives out, flushed with `flush`.
inline std::string deflate_raw(std::string_view text, int flush, z_stream* stream) {
  std::string out;
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream->avail_in = static_cast<uInt>(text.size());
  char buffer[1 << 14];
  do {
    stream->next_out = reinterpret_cast<Bytef*>(buffer);
    stream->avail_out = sizeof buffer;
    deflate(stream, flush);
    out.append(buffer, sizeof buffer - stream->avail_out);
  } while (stream->avail_out == 0);
  return out;
}

struct GzipHeader {
  std::string extra;
  std::optional<std::string> name;
  std::optional<std::string> comment;
  bool header_crc = false;
  uint8_t method = 8;
  uint8_t flags = 0;  // added to the flags the fields above imply
};

inline void put_le32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string gzip_header(const GzipHeader& h) {
  uint8_t flags = h.flags;
  if (!h.extra.empty()) flags |= 0x04;
  if (h.name) flags |= 0x08;
  if (h.comment) flags |= 0x10;
  if (h.header_crc) flags |= 0x02;
  std::string out = {'\x1f', '\x8b', static_cast<char>(h.method), static_cast<char>(flags)};
  put_le32(&out, 0);
  out += '\0';
  out += '\3';
  if (!h.extra.empty()) {
    out += static_cast<char>(h.extra.size() & 0xFF);
    out += static_cast<char>(h.extra.size() >> 8);
    out += h.extra;
  }
  if (h.name) out += *h.name + '\0';
  if (h.comment) out += *h.comment + '\0';
  if (h.header_crc) {
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), out.size());
    out += static_cast<char>(crc & 0xFF);
    out += static_cast<char>((crc >> 8) & 0xFF);
  }
  return out;
}

inline std::string gzip_trailer(std::string_view text) {
  std::string out;
  put_le32(&out, crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  put_le32(&out, static_cast<uint32_t>(text.size()));
  return out;
}

// A complete gzip member of `text`.
inline std::string gzip(std::string_view text, const GzipHeader& header = {}) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body = deflate_raw(text, Z_FINISH, &stream);
  deflateEnd(&stream);
  return gzip_header(header) + body + gzip_trailer(text);
}

// A gzip member of good + bad whose deflate data turns invalid right after
// the bytes of `good`: the block after them has the reserved block type.
inline std::string gzip_corrupt_after(std::string_view good, std::string_view bad) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body = deflate_raw(good, Z_FULL_FLUSH, &stream);
  const size_t damaged = body.size();
  body += deflate_raw(bad, Z_FINISH, &stream);
  deflateEnd(&stream);
  body[damaged] = '\x07';  // final block, type 3
  return gzip_header({}) + body + gzip_trailer(std::string(good) + std::string(bad));
}

}  // namespace quorindale
