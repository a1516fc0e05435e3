/*
 * Reads backup-restore progress from JSON and converts the credential-change notice both ways.
 * Event text is first parsed to a JSON value and then read into the map through the records codec;
 * a failure in either step is returned with no event. The quoted keys are the wire names, so a
 * reader and its writer must use the same ones.
 */
#include "internal/model/bo/message_box_bo/message_box_bo.h"

#include "internal/model/bo/json_fields.h"
#include "lib/records/codec.h"

namespace model::bo::message_box_bo {

using namespace model::bo::fields;

lib::Error BackupRestoreItem::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Null is accepted and leaves the item as it was, so a fresh one stays at 0 percent with an
  // empty state and is not complete.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "message_box_bo.BackupRestoreItem")) return err;
  const char* r = "BackupRestoreItem";
  if (auto e = Member(v, r, "percentage", Percentage)) return e;
  return Member(v, r, "state", State);
}

void BackupRestoreItem::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "percentage", Percentage);
  Put(w, "state", State);
  w.EndObject();
}

lib::Error NotificationIdentityUserCredentialUpdated::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "message_box_bo.NotificationIdentityUserCredentialUpdated")) return err;
  const char* r = "NotificationIdentityUserCredentialUpdated";
  // Members are stored one by one, so an error on a later one leaves the earlier ones already
  // changed.
  if (auto e = Member(v, r, "reason", Reason)) return e;
  if (auto e = Member(v, r, "all_users", AllUsers)) return e;
  if (auto e = Member(v, r, "group_ids", GroupIds)) return e;
  return Member(v, r, "user_ids", UserIds);
}

void NotificationIdentityUserCredentialUpdated::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "reason", Reason);
  Put(w, "all_users", AllUsers);
  // An empty list is written as null, not as []; this holds for user_ids as well.
  PutListOrNull(w, "group_ids", GroupIds);
  PutListOrNull(w, "user_ids", UserIds);
  w.EndObject();
}

lib::Result<std::string> NotificationIdentityUserCredentialUpdated::MarshalJSON() const {
  return lib::records::Marshal(*this);
}

lib::Result<BackupRestoreEvent> UnmarshalBackupRestoreEvent(std::string_view json) {
  auto v = lib::records::ParseJSON(json);
  if (!v) return lib::Fail(v.error());
  BackupRestoreEvent event;
  if (auto err = lib::records::Read(*v, event, FieldRef{})) return lib::Fail(err);
  return event;
}

}  // namespace model::bo::message_box_bo
