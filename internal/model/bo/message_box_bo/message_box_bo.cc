#include "internal/model/bo/message_box_bo/message_box_bo.h"

#include "internal/model/bo/json_fields.h"

namespace model::bo::message_box_bo {

using namespace model::bo::fields;

lib::Error BackupRestoreItem::ReadJSON(const JsonValue& v, const FieldRef& where) {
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

lib::Result<BackupRestoreEvent> UnmarshalBackupRestoreEvent(std::string_view json) {
  auto v = lib::records::ParseJSON(json);
  if (!v) return lib::Fail(v.error());
  BackupRestoreEvent event;
  if (auto err = lib::records::Read(*v, event, FieldRef{})) return lib::Fail(err);
  return event;
}

}  // namespace model::bo::message_box_bo
