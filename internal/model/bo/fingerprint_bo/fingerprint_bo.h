// The fingerprint records that pass between the fingerprint enrolment, the
// device service and the hub's device client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/spec/runtime/record.h"

namespace model::bo::fingerprint_bo {

using spec::runtime::FieldRef;
using spec::runtime::JsonValue;
using spec::runtime::JsonWriter;

// A door-access reader's enter or quit request. Every member may be absent; an
// absent one is written as null (the key is always there).
struct AccessFingerprintReaderMode {
  std::optional<std::string> SessionId;  // "session_id"
  std::optional<std::string> Action;     // "action": "enter" or "quit"
  std::optional<int32_t> Timeout;        // "timeout", milliseconds
  std::optional<std::string> DeviceId;   // "device_id"
  std::optional<int64_t> FpId;           // "fp_id"
  std::optional<std::string> UserId;     // "user_id"
  std::optional<std::string> SiteId;     // "site_id"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const AccessFingerprintReaderMode&, const AccessFingerprintReaderMode&) = default;
};

}  // namespace model::bo::fingerprint_bo
