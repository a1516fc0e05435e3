// A member of bytes: standard Base64 with padding on the wire. Only the
// records that hold bytes include this.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/records/record.h"

namespace lib::records {

struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
};

inline void Write(JsonWriter& w, const Bytes& v) { w.Base64(v); }
// Standard Base64 with padding; any other text fails, nothing is cut short.
lib::Error Read(const JsonValue& v, Bytes& out, const FieldRef& where);

}  // namespace lib::records
