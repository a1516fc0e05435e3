// Records that list operations of the HTTP layer return.
#pragma once

#include <cstdint>

#include "lib/records/record.h"

namespace lib::records {
class JsonWriter;
}

namespace model::bo::http_bo {

// The page of a list answer.
struct PageParams {
  int64_t Page = 0;   // "page", from 1
  int64_t Num = 0;    // "num": rows of this page
  int64_t Total = 0;  // "total"

  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  void WriteJSON(lib::records::JsonWriter& w) const;
  friend bool operator==(const PageParams&, const PageParams&) = default;
};

}  // namespace model::bo::http_bo
