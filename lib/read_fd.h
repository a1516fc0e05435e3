// Reading an open file to its end.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "lib/result.h"

namespace lib {

// The rest of the file open on fd (which stays open), retrying interrupted
// reads. path names the file in errors: "read <path>: <reason>"; more than
// max bytes is the error "read <path>: larger than <max> bytes".
Result<std::string> ReadFd(int fd, const std::string& path,
                           size_t max = std::numeric_limits<size_t>::max());

}  // namespace lib
