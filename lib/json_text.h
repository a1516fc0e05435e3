// JSON string literals written by hand (where no JSON library is wanted).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lib {

enum JsonEscape : unsigned {
  kJsonEscapeLineSeparators = 1,  // U+2028 and U+2029 as \u2028, \u2029
  kJsonEscapeHTML = 2,            // <, > and & as \u003c, \u003e, \u0026
};

// Appends s as a JSON string literal. Bytes that are not valid UTF-8 become
// U+FFFD, so the output always parses.
void AppendJsonString(std::string& out, std::string_view s, unsigned escape = 0);
// Appends the bytes as a JSON string of their standard Base64 with padding
// (which never needs an escape); no bytes give "".
void AppendJsonBase64(std::string& out, std::span<const uint8_t> bytes);
inline std::string JsonQuote(std::string_view s, unsigned escape = 0) {
  std::string out;
  AppendJsonString(out, s, escape);
  return out;
}

}  // namespace lib
