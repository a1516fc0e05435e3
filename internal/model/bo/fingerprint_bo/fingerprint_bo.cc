/*
 * Reads and writes the JSON of the fingerprint records, tying each member to a fixed key and
 * reporting the first member that cannot be read.
 */
#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"

#include "internal/model/bo/json_fields.h"
#include "lib/records/codec.h"

namespace model::bo::fingerprint_bo {

using namespace model::bo::fields;

lib::Error AccessFingerprintReaderMode::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // A null counts as success and leaves the members as they were.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "fingerprint_bo.AccessFingerprintReaderMode")) return err;
  const char* r = "AccessFingerprintReaderMode";
  // When a later member fails, the ones before it have already been stored, so a record is usable
  // just when no error came back.
  if (auto e = Member(v, r, "session_id", SessionId)) return e;
  if (auto e = Member(v, r, "action", Action)) return e;
  if (auto e = Member(v, r, "timeout", Timeout)) return e;
  if (auto e = Member(v, r, "device_id", DeviceId)) return e;
  if (auto e = Member(v, r, "fp_id", FpId)) return e;
  if (auto e = Member(v, r, "user_id", UserId)) return e;
  return Member(v, r, "site_id", SiteId);
}

void AccessFingerprintReaderMode::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "session_id", SessionId);
  Put(w, "action", Action);
  Put(w, "timeout", Timeout);
  Put(w, "device_id", DeviceId);
  Put(w, "fp_id", FpId);
  Put(w, "user_id", UserId);
  Put(w, "site_id", SiteId);
  w.EndObject();
}

void Fingerprint::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "unique_id", UniqueId);
  Put(w, "user_id", UserId);
  Put(w, "user_type", UserType);
  Put(w, "fp_id", FingerprintId);
  Put(w, "data", Data);
  Put(w, "auto", Auto);
  // The cast drops the part of a second: 1700000000.9 seconds is written as 1700000000, and an
  // unset time as 0.
  Put(w, "created_at",
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(CreatedAt.time_since_epoch()).count()));
  if (LastActivity != 0) Put(w, "last_activity", LastActivity);
  w.EndObject();
}

lib::Result<std::string> Fingerprint::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

}  // namespace model::bo::fingerprint_bo
