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

// A fingerprint as the fingerprint service's lists return it and its events
// carry. JSON: "unique_id", "user_id", "user_type", "fp_id", "data", "auto",
// "created_at" (Unix seconds), "last_activity" (Unix seconds, left out when 0).
struct Fingerprint {
  std::string UniqueId;
  std::string UserId;
  std::string UserType;
  int64_t FingerprintId = 0;
  std::string Data;
  bool Auto = false;
  std::chrono::system_clock::time_point CreatedAt{};
  int64_t LastActivity = 0;

  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// One stored fingerprint with its template, as GetFingerprint reads it.
struct FingerprintData {
  uint64_t ID = 0;
  std::string UniqueId;
  std::string Data;
  int64_t FpId = 0;
  std::string UserId;    // not filled by GetFingerprint
  std::string UserType;  // not filled by GetFingerprint
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};
};

// A fingerprint row to insert; the fp id is taken from the pool by the caller.
struct CreateFingerprintRequest {
  std::string UniqueId;
  std::string Data;
  int64_t FpId = 0;
};

// A credential's last use, shared by the credential kinds; each reads the
// members that identify its own kind.
struct UpdateCredentialLastActivityParams {
  std::string AssetType;                  // "asset_type"
  std::optional<std::string> UniqueId;    // "unique_id"
  std::optional<std::string> Token;       // "token"
  std::optional<std::string> TokenPrefix; // "token_prefix"
  std::optional<std::string> Value;       // "value"
  std::optional<std::string> UserId;      // "user_id"
  int64_t LastActivity = 0;               // "last_activity", Unix seconds
};

}  // namespace model::bo::fingerprint_bo
