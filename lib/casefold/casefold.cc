/*
 * Folds and compares UTF-8 texts one code point at a time. Next decodes and moves the index on,
 * SimpleFold maps the value through a sorted table, and Append encodes it again for FoldCase.
 * EqualFold compares the folded values directly and builds no strings. Invalid bytes travel as
 * negative numbers, which bypass folding.
 */
#include "lib/casefold/casefold.h"

#include <algorithm>

namespace lib::casefold {
namespace {

// Decodes one code point at s[i]; a byte that starts no valid sequence is
// given back as itself with negative sign, so that it never equals a code point.
long Next(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // Bytes from 0xF5 up also pass the b0 >= 0xE0 test above and would otherwise count as three-byte
  // leads.
  if (b0 >= 0xF5) len = 0;
  if (len == 0 || i + len > s.size()) {
    // Only the lead byte is consumed on failure, so the bytes after it are decoded afresh.
    ++i;
    return -static_cast<long>(b0) - 1;
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C3 84
  // that leaves 3, and the loop makes (3 << 6) | 4 = 0xC4.
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -static_cast<long>(b0) - 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Over-long forms, surrogates and values past the last code point are invalid.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return -static_cast<long>(b0) - 1;
  }
  i += len;
  return static_cast<long>(c);
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

long FoldValue(long v) { return v < 0 ? v : static_cast<long>(SimpleFold(static_cast<char32_t>(v))); }

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const auto* end = detail::kFoldTable + detail::kFoldTableSize;
  // Needs the table sorted by from. The search gives the first entry not below c, which may belong
  // to a larger code point, hence the equality check after it.
  const auto* it = std::lower_bound(detail::kFoldTable, end, c,
                                    [](const detail::FoldPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Next moves i, so the start is kept; an invalid sequence consumes one byte, which is then
    // copied unchanged.
    const size_t start = i;
    long v = Next(s, i);
    if (v < 0)
      out.push_back(s[start]);
    else
      Append(out, SimpleFold(static_cast<char32_t>(v)));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Byte lengths are no shortcut here: "K" takes one byte and the Kelvin sign three, yet they are
  // equal.
  while (i < a.size() && j < b.size())
    if (FoldValue(Next(a, i)) != FoldValue(Next(b, j))) return false;
  // Both texts must be used up, so "ab" against "abc" is false.
  return i == a.size() && j == b.size();
}

}  // namespace lib::casefold
