// The request that starts a pass of the door-access migration sweep; the
// sweep (data migrations and background jobs) subscribes to it on the bus.
#pragma once

#include <string>

#include "lib/records/record.h"

namespace model::bo::user_radidi_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

struct TriggerAccessMigrationRequest {
  std::string Reason;  // "reason"
  bool Force = false;  // "force"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const TriggerAccessMigrationRequest&, const TriggerAccessMigrationRequest&) = default;
};

}  // namespace model::bo::user_radidi_bo
