// ASCII case of texts that are ASCII by protocol (HTTP methods, level words,
// subject types), the same in every locale.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// s with a-z turned into A-Z; every other byte, UTF-8 ones included, as it is.
std::string UpperAscii(std::string_view s);

}  // namespace lib
