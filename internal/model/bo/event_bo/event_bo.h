// The payload records of the bus's own topics. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <string>

#include "lib/records/record.h"

namespace lib::records {
class JsonWriter;
}

namespace model::bo::event_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// "data_changed": "reason" is always written ("" after provisioning and
// migrations, "restore" after a restore).
struct DataChangedEvent {
  int64_t Timestamp = 0;  // "timestamp"
  std::string Reason;     // "reason"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const DataChangedEvent&, const DataChangedEvent&) = default;
};

// "device_notify_change": "reason" is left out when empty.
struct DeviceNotifyChangeEvent {
  int64_t Timestamp = 0;  // "timestamp"
  std::string Reason;     // "reason", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const DeviceNotifyChangeEvent&, const DeviceNotifyChangeEvent&) = default;
};

// "face_feature_migration".
struct FaceFeatureMigrationEvent {
  int64_t Timestamp = 0;  // "timestamp"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const FaceFeatureMigrationEvent&, const FaceFeatureMigrationEvent&) = default;
};

// "keyvane_support_checked".
struct SupportKeyvaneCheckedEvent {
  bool IsSupport = false;  // "is_support"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const SupportKeyvaneCheckedEvent&, const SupportKeyvaneCheckedEvent&) = default;
};

// "face_feature_missing_count_changed".
struct FaceFeatureMissingCountChangedEvent {
  int64_t Count = 0;  // "count"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const FaceFeatureMissingCountChangedEvent&,
                         const FaceFeatureMissingCountChangedEvent&) = default;
};

// "restore_data".
struct RestoreDataEvent {
  int64_t Timestamp = 0;  // "timestamp"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const RestoreDataEvent&, const RestoreDataEvent&) = default;
};

}  // namespace model::bo::event_bo
