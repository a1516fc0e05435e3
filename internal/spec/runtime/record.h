// What the declarations of the API records need; included by every generated
// record header, so it stays light (no Boost, no codec templates).
#pragma once

#include <string_view>

#include "internal/spec/runtime/datetime.h"
#include "internal/spec/runtime/formats.h"
#include "internal/spec/runtime/json.h"
#include "lib/error.h"
#include "lib/result.h"

namespace lib {
class Context;
}

namespace spec::runtime {

// Where a value is read from, for reading errors: the record and the JSON key
// (both empty for a whole document).
struct FieldRef {
  std::string_view record;
  std::string_view key;
};

}  // namespace spec::runtime
