/*
 * Validates, repairs, decodes and trims UTF-8 held as raw bytes. scan_sequence measures one
 * sequence from its lead byte, with tighter bounds on the second byte that shut out overlong
 * forms, surrogates and values above U+10FFFF, and it is where errors are found. ascii_prefix
 * skips ASCII 16 bytes at a time. check_utf8 and decode_utf8_lossy alternate between the two.
 * decode_at and trim_unicode_whitespace assume input already checked and decode without
 * validating.
 */
#include "text/utf8.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace quorindale {
namespace {

// The length of the longest prefix of [p, end) that begins a valid UTF-8
// sequence, and whether that prefix is the complete sequence. A lead byte that
// can begin no sequence gives a prefix of 0 bytes.
struct SequenceScan {
  size_t valid_prefix;
  bool complete;
};

// Example: E0 80 gives {1, false}, because E0 needs a second byte of at least A0; E2 82 at the end
// of the input gives {2, false}.
SequenceScan scan_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  size_t length;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead < 0x80) {
    return {1, true};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // overlong
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // overlong
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return {0, false};
  }
  // i counts the bytes accepted so far, so a missing or out-of-range byte reports the lead plus
  // the continuations matched before it.
  size_t i = 1;
  for (; i < length; ++i) {
    if (p + i == end) return {i, false};
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (p[i] < low || p[i] > high) return {i, false};
  }
  return {length, true};
}

size_t ascii_prefix(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // movemask gathers the high bit of each of the 16 bytes, and ctz gives the first non-ASCII
    // one: high = 0b100 returns i + 2.
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
  // The tail of fewer than 16 bytes is read byte by byte, so nothing past n is loaded.
  while (i < n && p[i] < 0x80)
    ++i;
  return i;
}

bool is_white_space(uint32_t c) {
  // For ASCII only the tab-to-carriage-return range and space qualify, which skips the longer
  // chain below.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// REQUIRES: a complete, valid sequence of `length` bytes starts at p.
uint32_t decode_sequence(const unsigned char* p, size_t length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (uint32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (uint32_t{p[0] & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (uint32_t{p[0] & 0x07u} << 18) | (uint32_t{p[1] & 0x3Fu} << 12) |
             (uint32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

}  // namespace

std::string to_string(const Utf8Error& error) {
  if (error.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) + " bytes from index " +
         std::to_string(error.valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const unsigned char* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = begin + bytes.size();
  const unsigned char* p = begin;
  for (;;) {
    // Runs of text in one script need no trip through the ASCII scan.
    if (p < end && *p < 0x80) p += ascii_prefix(p, end - p);
    if (p == end) return std::nullopt;
    // The common well-formed sequences inline; anything else is measured by
    // scan_sequence, which also finds the errors.
    const unsigned char lead = p[0];
    const size_t left = end - p;
    // The range C2 to DF already excludes the overlong leads C0 and C1, so only the second byte
    // needs checking.
    if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && is_utf8_continuation(p[1])) {
      p += 2;
    } else if ((lead & 0xF0) == 0xE0 && left >= 3 && is_utf8_continuation(p[2]) &&
               p[1] >= (lead == 0xE0 ? 0xA0 : 0x80) && p[1] <= (lead == 0xED ? 0x9F : 0xBF)) {
      p += 3;
    } else {
      // The fallback also takes every 4-byte sequence, every truncated sequence and every error.
      const SequenceScan scan = scan_sequence(p, end);
      if (!scan.complete) {
        // Examples: "ab" E2 82 ends inside a valid prefix, giving {2, 0}; E2 28 gives {0, 1}; a
        // lead byte FF gives a prefix of 0, which max raises to error_len 1.
        const bool at_end = scan.valid_prefix > 0 && p + scan.valid_prefix == end;
        const uint8_t error_len =
            at_end ? 0 : static_cast<uint8_t>(std::max<size_t>(scan.valid_prefix, 1));
        return Utf8Error{static_cast<size_t>(p - begin), error_len};
      }
      p += scan.valid_prefix;
    }
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // The UTF-8 encoding of U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = begin;
  // Each pass copies one maximal valid run as it stands, then writes one replacement for the bad
  // sequence that stopped it.
  while (p < end) {
    const unsigned char* run = p;
    while (p < end) {
      p += ascii_prefix(p, end - p);
      if (p == end) break;
      const SequenceScan scan = scan_sequence(p, end);
      if (!scan.complete) break;
      p += scan.valid_prefix;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    out.append(kReplacement);
    // Skips as many bytes as check_utf8's error_len would cover, and at least 1 so that an
    // impossible lead byte still moves on. A truncated tail reaches end, which ends the loop.
    p += std::max<size_t>(scan_sequence(p, end).valid_prefix, 1);
  }
  return out;
}

char32_t decode_at(std::string_view text, size_t* pos) {
  const unsigned char* const p = reinterpret_cast<const unsigned char*>(text.data()) + *pos;
  // The lead byte's range alone gives the length, and this is only sound because the precondition
  // rules out invalid leads.
  const size_t length = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  *pos += length;
  return decode_sequence(p, length);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = begin + text.size();
  // Nearly always ASCII at both ends: settle that without decoding.
  const auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (begin < end && ascii_space(*begin))
    ++begin;
  while (end > begin && ascii_space(end[-1]))
    --end;
  // An ASCII non-space at each end cannot be white space, so no multi-byte character needs
  // decoding.
  if (begin == end || (*begin < 0x80 && end[-1] < 0x80)) {
    return {reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)};
  }
  while (begin < end) {
    // On valid input the scan always returns the full sequence length.
    const size_t length = scan_sequence(begin, end).valid_prefix;
    if (!is_white_space(decode_sequence(begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    const unsigned char* last = end - 1;
    // Steps back over continuation bytes to the lead of the last character.
    while (last > begin && is_utf8_continuation(*last))
      --last;
    if (!is_white_space(decode_sequence(last, end - last))) break;
    end = last;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)};
}

}  // namespace quorindale
