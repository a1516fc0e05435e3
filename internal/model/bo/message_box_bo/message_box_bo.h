// What the platform's message box reports about a backup restore: the
// progress of each restored part of the console, by the part's key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/record.h"

namespace model::bo::message_box_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

using BackupRestoreKey = std::string;
// The user directory's part.
inline constexpr std::string_view kBackupRestoreKeyUsers = "SERVICE.USERS";
// The door-access application's part.
inline constexpr std::string_view kBackupRestoreKeyAccess = "CONTROLLER.ACCESS";

struct BackupRestoreItem {
  int64_t Percentage = 0;  // "percentage"
  std::string State;       // "state"

  // Exactly "completed": no other spelling counts.
  bool IsComplete() const { return State == "completed"; }

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const BackupRestoreItem&, const BackupRestoreItem&) = default;
};

// A JSON object of items by key; an item given as null is kept as absent
// (and is not complete).
using BackupRestoreEvent = std::map<BackupRestoreKey, std::optional<BackupRestoreItem>>;

// Reads the event from its JSON text. The value null reads as an empty event;
// anything but an object of objects (or nulls) is an error.
lib::Result<BackupRestoreEvent> UnmarshalBackupRestoreEvent(std::string_view json);

// The notice that the credentials of some users changed
// ("access_identity_user_credential_updated"). group_ids is null when empty.
struct NotificationIdentityUserCredentialUpdated {
  std::string Reason;                 // "reason"
  bool AllUsers = false;              // "all_users"
  std::vector<std::string> GroupIds;  // "group_ids"
  std::vector<std::string> UserIds;   // "user_ids"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const NotificationIdentityUserCredentialUpdated&,
                         const NotificationIdentityUserCredentialUpdated&) = default;
};

}  // namespace model::bo::message_box_bo
