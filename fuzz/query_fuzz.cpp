// Feeds arbitrary bytes to query::compile_query: every input must give a
// Pattern or a QueryError whose display text can be built, without a crash,
// a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "query/compiler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = quorindale::query::compile_query(text);
  if (!compiled) {
    const std::string message = quorindale::to_string(compiled.error());
    if (message.rfind("Query error: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
