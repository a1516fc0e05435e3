// The answer of an operation that no controller serves yet.
#pragma once

#include <string_view>

#include "internal/spec/runtime/operation.h"

namespace spec::restapi::operations {

// Status 501 with "operation <group>.<name> has not yet been implemented",
// written by the negotiated producer (a JSON string and a line feed, or the
// bare text).
::spec::runtime::ResponderPtr NotImplemented(std::string_view group, std::string_view name);

}  // namespace spec::restapi::operations
