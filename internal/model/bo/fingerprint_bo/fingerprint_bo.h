// The fingerprint records that pass between the fingerprint enrolment, the
// device service, the hub's device client and the user-deletion handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/records/record.h"

namespace model::bo::fingerprint_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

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

// A fingerprint held by a user, as the fingerprint service hands it out. The
// fingerprint credentials complete it with its JSON form.
struct Fingerprint {
  std::string UniqueId;
  std::string UserId;
  std::string UserType;
  int64_t FingerprintId = 0;
  std::string Data;
  bool Auto = false;
  std::chrono::system_clock::time_point CreatedAt{};
  int64_t LastActivity = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace model::bo::fingerprint_bo
