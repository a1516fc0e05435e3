// Unicode simple case folding (the one-to-one foldings of CaseFolding.txt,
// statuses C and S), for comparing texts without regard to letter case.
// Bytes that are not valid UTF-8 stay as they are and compare as bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lib::casefold {

// The simple case folding of one code point; itself when it has none.
char32_t SimpleFold(char32_t c);
// The text with every code point folded.
std::string FoldCase(std::string_view utf8);
// True when both texts fold to the same text.
bool EqualFold(std::string_view a, std::string_view b);

namespace detail {
struct FoldPair {
  char32_t from;
  char32_t to;
};
// Sorted by from; generated at build time.
extern const FoldPair kFoldTable[];
extern const size_t kFoldTableSize;
}  // namespace detail

}  // namespace lib::casefold
