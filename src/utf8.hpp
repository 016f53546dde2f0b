// UTF-8 checks for the few places that need text: comment lines and the
// texts that error messages quote. Word columns stay bytes and never come here.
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

// `text` without leading and trailing characters of the Unicode White_Space
// property. REQUIRES: `text` is valid UTF-8. The result is a view into `text`.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorindale
