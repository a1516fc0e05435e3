/*
 * Converts the request to a JSON object and back, with reason handled before force in both
 * directions.
 */
#include "internal/model/bo/user_radidi_bo/migration_trigger.h"

#include "internal/model/bo/json_fields.h"

namespace model::bo::user_radidi_bo {

using namespace model::bo::fields;

lib::Error TriggerAccessMigrationRequest::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // JSON null is accepted and changes neither field, so a fresh request stays without force.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "user_radidi_bo.TriggerAccessMigrationRequest")) return err;
  const char* r = "TriggerAccessMigrationRequest";
  // An error here returns before force is looked at.
  if (auto e = Member(v, r, "reason", Reason)) return e;
  return Member(v, r, "force", Force);
}

void TriggerAccessMigrationRequest::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "reason", Reason);
  Put(w, "force", Force);
  w.EndObject();
}

lib::Result<std::string> TriggerAccessMigrationRequest::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

}  // namespace model::bo::user_radidi_bo
