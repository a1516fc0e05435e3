// Reason phrases of HTTP status codes, for answers that carry none (HTTP/2).
#pragma once

#include <string_view>

namespace lib {

// The phrase of code ("Not Found"), "" for a code without one here.
std::string_view HttpStatusText(long code);

}  // namespace lib
