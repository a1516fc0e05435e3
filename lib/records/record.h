// What the declarations of the API records need; included by every generated
// record header, so it stays light (no Boost, no codec templates).
#pragma once

#include <string_view>

#include "lib/records/datetime.h"
#include "lib/records/formats.h"
#include "lib/records/json.h"
#include "lib/error.h"
#include "lib/result.h"

namespace lib {
class Context;
}

namespace lib::records {

class TapeReader;

// Where a value is read from, for reading errors: the record and the JSON key
// (both empty for a whole document).
struct FieldRef {
  std::string_view record;
  std::string_view key;
};

}  // namespace lib::records
