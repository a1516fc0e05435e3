/*
 * Copies the text, then upper-cases a-z in place, byte by byte.
 */
#include "lib/ascii.h"

namespace lib {

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace lib
