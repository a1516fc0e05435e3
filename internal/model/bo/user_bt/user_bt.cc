/*
 * Turns a record of three strings into a JSON object and back; reading goes member by member and
 * stops at the first error, so members read before it keep their new values.
 */
#include "internal/model/bo/user_bt/user_bt.h"

#include "internal/model/bo/json_fields.h"

namespace model::bo::user_bt {

using namespace model::bo::fields;

lib::Error UserBt::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // JSON null counts as success and leaves the fields as they were.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "user_bt.UserBt")) return err;
  if (auto e = Member(v, "UserBt", "pub_key", PubKey)) return e;
  if (auto e = Member(v, "UserBt", "token", Token)) return e;
  return Member(v, "UserBt", "user_id", UserID);
}

void UserBt::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "pub_key", PubKey);
  PutUnlessEmpty(w, "token", Token);
  PutUnlessEmpty(w, "user_id", UserID);
  w.EndObject();
}

lib::Result<std::string> UserBt::MarshalJSON() const { return lib::records::Marshal(*this); }

}  // namespace model::bo::user_bt
