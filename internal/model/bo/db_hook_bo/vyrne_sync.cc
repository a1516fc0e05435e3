/*
 * Streams captured credentials as JSON objects into a writer the caller owns, in a fixed key
 * order. The small helpers put a key and its value together, so the record writers read as a list
 * of fields. The pair payloads nest a whole record under each key through OrNull. Absence takes
 * different forms by field: a null, a missing key, or a plain empty text or zero, and the receiver
 * sees the difference, so swapping one helper for another changes the sync body.
 */
#include "internal/model/bo/db_hook_bo/vyrne_sync.h"

namespace model::bo::db_hook_bo::vyrne_sync {
namespace {

using lib::records::JsonWriter;

void Str(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}
void StrUnlessEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) Str(w, key, v);
}
void Int(JsonWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
void Bool(JsonWriter& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}
// The time travels as the text DateTime gives for it, not as a number.
void Time(JsonWriter& w, std::string_view key, const lib::records::DateTime& v) { Str(w, key, v.String()); }

// The key goes out before the test, so it is present in both cases and is followed by exactly one
// value. T can be any type with a WriteJSON for this writer, which is why card_config can use it
// too.
template <class T>
void OrNull(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v)
    v->WriteJSON(w);
  else
    w.Null();
}

}  // namespace

void UserAsset::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Str(w, "id", ID);
  Str(w, "asset_id", AssetID);
  Str(w, "user_id", UserID);
  Str(w, "user_type", UserType);
  Str(w, "type", Type);
  w.Key("metadata");
  // Empty text is not valid JSON, so it skips the parser and starts as a null value. It is wrapped
  // in a Result so that both arms of the conditional have the same type. Parsed metadata goes out
  // as nested JSON, not as a quoted string.
  auto meta = Metadata.empty() ? lib::Result<lib::records::JsonValue>(lib::records::JsonValue())
                               : lib::records::ParseJSON(Metadata);
  // The column holds an object; anything unreadable goes as null.
  w.Value(meta ? *meta : lib::records::JsonValue());
  Bool(w, "deleted", Deleted);
  w.EndObject();
}

void UserAssetNfc::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Str(w, "id", ID);
  Str(w, "token", Token);
  Int(w, "status", Status);
  Str(w, "plain_token", PlainToken);
  Str(w, "nfc_id", NfcID);
  Str(w, "qx_card_id", QxCardID);
  Str(w, "acc_data_status", AccDataStatus);
  Str(w, "acc_data", AccData);
  Bool(w, "need_provision", NeedProvision);
  Int(w, "last_activity", LastActivity);
  Str(w, "alias", Alias);
  Str(w, "sys_id", SysID);
  Str(w, "restore_token", RestoreToken);
  Str(w, "qx_card_pub_key", QxCardPubKey);
  Int(w, "display_id", DisplayID);
  Bool(w, "deleted", Deleted);
  w.EndObject();
}

void UserAssetFace::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Str(w, "id", ID);
  StrUnlessEmpty(w, "token", Token);
  Str(w, "feature", Feature);
  StrUnlessEmpty(w, "resource_path", ResourcePath);
  Bool(w, "deleted", Deleted);
  w.EndObject();
}

void UserAssetFingerprint::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Str(w, "id", ID);
  Str(w, "data", Data);
  Int(w, "fp_id", FpID);
  Int(w, "last_activity", LastActivity);
  Bool(w, "deleted", Deleted);
  w.EndObject();
}

// Both keys appear whatever is set: with the assignment row alone the body is
// {"asset":{...},"asset_nfc":null}.
void UserNfcSyncPayload::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OrNull(w, "asset", Asset);
  OrNull(w, "asset_nfc", AssetNfc);
  w.EndObject();
}

void UserFaceSyncPayload::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OrNull(w, "asset", Asset);
  OrNull(w, "asset_face", AssetFace);
  w.EndObject();
}

void UserFingerprintSyncPayload::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OrNull(w, "asset", Asset);
  OrNull(w, "asset_fingerprint", AssetFingerprint);
  w.EndObject();
}

// LPRSyncPayload inherits this writer, so a change here also changes the licence plate form. Only
// "deleted" is unconditional: a default payload gives {"deleted":false}.
void PinCodeSyncPayload::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  if (Status != 0) Int(w, "status", Status);
  StrUnlessEmpty(w, "token", Token);
  StrUnlessEmpty(w, "value", Value);
  StrUnlessEmpty(w, "unique_id", UniqueID);
  StrUnlessEmpty(w, "user_id", UserID);
  StrUnlessEmpty(w, "user_type", UserType);
  Bool(w, "deleted", Deleted);
  w.EndObject();
}

void KeyvaneSyncPayload::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Str(w, "id", ID);
  Str(w, "user_id", UserID);
  Str(w, "user_status", UserStatus);
  // These two times drop their key when absent, while an absent card_config below keeps its key
  // with null.
  if (ActivatedAt) Time(w, "activated_at", *ActivatedAt);
  if (ExpiredAt) Time(w, "expired_at", *ExpiredAt);
  Str(w, "access_instance_id", AccessInstanceID);
  Str(w, "organization_type", OrganizationType);
  Str(w, "status", Status);
  StrUnlessEmpty(w, "previous_status", PreviousStatus);
  Str(w, "card_name", CardName);
  Str(w, "card_id", CardID);
  Str(w, "card_type", CardType);
  OrNull(w, "card_config", CardConfig);
  // Bundles writes a bare value, so its key has to be put first.
  w.Key("bundles");
  Bundles.WriteJSON(w);
  Str(w, "user_email", UserEmail);
  Str(w, "assign_console_id", AssignConsoleID);
  Time(w, "last_activity", LastActivity);
  Time(w, "created_at", CreatedAt);
  Time(w, "updated_at", UpdatedAt);
  Bool(w, "deleted", Deleted);
  w.EndObject();
}

}  // namespace model::bo::db_hook_bo::vyrne_sync
