// Checks of names that clients hand in before they are used inside a
// directory of the service.
#pragma once

#include <string_view>

#include "lib/error.h"

namespace pkg::utils {

// A plain file name: not empty, no "/" or "\", no NUL byte, not "." or "..".
// The first failing rule gives the error.
lib::Error ValidateResourceFileName(std::string_view name);

}  // namespace pkg::utils
