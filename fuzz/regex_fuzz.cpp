// Feeds arbitrary bytes to compile_regex, the part of compile_query that a
// fuzzer reaches only through a well-formed query. Every input must compile
// or give a message, without a crash, a hang or a sanitizer report; and a
// compiled value must be anchored as a whole, so that searching a field
// anywhere agrees with matching the whole field.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "query/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view written(reinterpret_cast<const char*>(data), size);
  auto compiled = quorindale::compile_regex(written);
  if (!compiled) {
    if (compiled.error().empty()) __builtin_trap();
    return 0;
  }
  const re2::RE2& re = **compiled;
  for (std::string_view value : {std::string_view(), std::string_view("a"),
                                 std::string_view("ab\n"), written.substr(0, 8)}) {
    if (re2::RE2::PartialMatch(value, re) != re2::RE2::FullMatch(value, re)) __builtin_trap();
  }
  return 0;
}
