// UTF-8 checks for the few places that need text: comment lines, the texts
// that error messages quote and query texts; and the character classes the
// query syntax uses. Word columns stay bytes and never come here.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  // The bytes before this index are valid UTF-8.
  size_t valid_up_to = 0;
  // The length (1 to 3) of the invalid sequence at valid_up_to, or 0 when the
  // text ends inside a sequence that is valid so far.
  uint8_t error_len = 0;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// "invalid utf-8 sequence of N bytes from index I", or, for a text that ends
// inside a sequence, "incomplete utf-8 byte sequence from index I".
std::string to_string(const Utf8Error& error);

// None when `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF); otherwise the first place where it is not.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` as UTF-8, each invalid sequence (as measured by Utf8Error::error_len)
// and an incomplete sequence at the end replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The character whose sequence starts at text[*pos]; moves *pos past the
// sequence. REQUIRES: a complete, valid sequence starts there, as everywhere
// in a text that check_utf8 accepts.
char32_t decode_at(std::string_view text, size_t* pos);

// Whether `byte` continues a UTF-8 sequence rather than starting a character.
inline bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// ASCII letters and digits: the query syntax names things in ASCII only.
inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

// `text` without leading and trailing characters of the Unicode White_Space
// property. REQUIRES: `text` is valid UTF-8. The result is a view into `text`.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorindale
