// Name patterns of the logger configuration: "*" any run of characters, "?"
// one character, a leading "!" negates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace lib::log::v2 {

// Matches the whole name, case-sensitively; "!rest" matches when rest does not.
bool Match(std::string_view pattern, std::string_view name);
// False when any "!" pattern's rest matches; else true when any plain pattern
// matches. A list of only "!" patterns never matches.
bool MatchArray(const std::vector<std::string>& patterns, std::string_view name);

// "field" or "field:value"; the value pattern is "*" when no colon is given.
struct FieldPattern {
  std::string field;
  std::string value;
};
// Fails with "invalid field pattern" when a pattern has more than one ":".
Result<std::vector<FieldPattern>> ParseFieldPatterns(const std::vector<std::string>& patterns);

}  // namespace lib::log::v2
