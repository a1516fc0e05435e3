/*
 * Converts card records between their in-memory form, JSON and the change-record row. The JSON
 * writers treat a missing value differently: the reader-mode request writes null, the card drops
 * empty members, and the update drops optional members that were not set. For the change history,
 * SetChanges has to run before ToModel, which only copies what the record already holds.
 */
#include "internal/model/bo/nfc_bo/nfc_bo.h"

#include <charconv>

#include "internal/model/bo/json_fields.h"
#include "lib/records/datetime.h"

namespace model::bo::nfc_bo {

using namespace model::bo::fields;

lib::Error AccessNfcReaderMode::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "nfc_bo.AccessNfcReaderMode")) return err;
  const char* r = "AccessNfcReaderMode";
  if (auto e = Member(v, r, "session_id", SessionID)) return e;
  if (auto e = Member(v, r, "action", Action)) return e;
  if (auto e = Member(v, r, "timeout", Timeout)) return e;
  if (auto e = Member(v, r, "device_id", DeviceId)) return e;
  if (auto e = Member(v, r, "nfc_token", NfcToken)) return e;
  if (auto e = Member(v, r, "reset_qx_card", ResetQxCard)) return e;
  if (auto e = Member(v, r, "hotel_access_data", HotelAccessData)) return e;
  if (auto e = Member(v, r, "user_id", UserId)) return e;
  if (auto e = Member(v, r, "card_type", CardType)) return e;
  return Member(v, r, "site_id", SiteID);
}

void AccessNfcReaderMode::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "session_id", SessionID);
  Put(w, "action", Action);
  Put(w, "timeout", Timeout);
  Put(w, "device_id", DeviceId);
  Put(w, "nfc_token", NfcToken);
  Put(w, "reset_qx_card", ResetQxCard);
  Put(w, "hotel_access_data", HotelAccessData);
  Put(w, "user_id", UserId);
  Put(w, "card_type", CardType);
  Put(w, "site_id", SiteID);
  w.EndObject();
}

namespace {

// Tests only whether the value is set, so an empty text, 0 or false is still written. An update
// with Alias set to "" gives "alias":"", while an unset Alias gives no key, which keeps clearing
// apart from leaving alone.
template <class T>
void putPresent(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) Put(w, key, *v);
}

}  // namespace

void NfcData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "unique_id", UniqueId);
  PutUnlessEmpty(w, "acc_data", AccData);
  PutUnlessEmpty(w, "acc_data_status", AccDataStatus);
  PutUnlessEmpty(w, "alias", Alias);
  Put(w, "create_time", ApiTime(CreateTime));
  PutUnlessEmpty(w, "display_id", DisplayID);
  PutUnlessEmpty(w, "last_activity", LastActivity);
  PutUnlessEmpty(w, "need_provision", NeedProvision);
  PutUnlessEmpty(w, "qx_card_pub_key", QxCardPubKey);
  PutUnlessEmpty(w, "nfc_id", NfcID);
  PutUnlessEmpty(w, "plain_token", PlainToken);
  PutUnlessEmpty(w, "restore_token", RestoreToken);
  PutUnlessEmpty(w, "status", Status);
  PutUnlessEmpty(w, "sys_id", SysID);
  PutUnlessEmpty(w, "token", Token);
  PutUnlessEmpty(w, "qx_card_id", QxCardID);
  Put(w, "update_time", ApiTime(UpdateTime));
  PutUnlessEmpty(w, "user_id", UserID);
  PutUnlessEmpty(w, "user_type", UserType);
  PutUnlessEmpty(w, "site_id", SiteID);
  PutUnlessEmpty(w, "card_format", CardFormat);
  PutUnlessEmpty(w, "card_number", CardNumber);
  PutUnlessEmpty(w, "facility_code", FacilityCode);
  PutUnlessEmpty(w, "raw_data", RawData);
  PutUnlessEmpty(w, "source", Source);
  PutUnlessEmpty(w, "device_id", DeviceId);
  w.EndObject();
}

lib::Result<std::string> NfcData::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

void UpdateNfcParams::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // A plain string has no unset state, so here empty has to mean absent.
  PutUnlessEmpty(w, "accDataStatus", AccDataStatus);
  putPresent(w, "alias", Alias);
  putPresent(w, "last_activity", LastActivity);
  putPresent(w, "nfc_id", NfcID);
  putPresent(w, "restore_token", RestoreToken);
  putPresent(w, "status", Status);
  putPresent(w, "user_id", UserId);
  putPresent(w, "user_type", UserType);
  putPresent(w, "AssetId", AssetId);
  putPresent(w, "qx_card_pub_key", QxCardPubKey);
  putPresent(w, "need_provision", NeedProvision);
  putPresent(w, "qx_card_id", QxCardId);
  putPresent(w, "sys_id", SysId);
  putPresent(w, "allow_dup_alias", AllowDupAlias);
  putPresent(w, "display_id", DisplayId);
  putPresent(w, "new_nfc_token", NewNFCToken);
  putPresent(w, "card_format", CardFormat);
  putPresent(w, "card_number", CardNumber);
  putPresent(w, "facility_code", FacilityCode);
  putPresent(w, "raw_data", RawData);
  w.EndObject();
}

int64_t UserNfc::GetDisplayId() const {
  int64_t v = 0;
  const char* b = DisplayId.data();
  const char* e = b + DisplayId.size();
  auto [end, ec] = std::from_chars(b, e, v);
  // The whole text must be one number: "100007x", a leading space or plus sign, and a value too
  // big for int64_t all give 0.
  if (DisplayId.empty() || ec != std::errc() || end != e) return 0;
  // The shown "100007" gives 7, while "100000" and "-5" give 0, so the result is never negative.
  return v <= kDisplayIdOffset ? 0 : v - kDisplayIdOffset;
}

lib::records::DateTime ApiTime(std::chrono::system_clock::time_point t) {
  // The unset time equals the clock's epoch, so a real time of exactly 1970-01-01 00:00 UTC also
  // counts as unset.
  if (t == std::chrono::system_clock::time_point{}) return lib::records::DateTime();
  return lib::records::DateTime::FromTimePoint(t);
}

// The reverse of UserNfc::GetDisplayId: 7 becomes "100007", which reads back as 7.
std::string ShownDisplayId(int64_t stored) { return std::to_string(stored + kDisplayIdOffset); }

void NfcRecord::SetChanges(const std::string& actorId, const std::string& action, const NfcData& from,
                           const NfcData& to) {
  ActorId = actorId;
  Action = action;
  // An unbind takes the holder away, so the holder is read from the card before the change: going
  // from u1 to nobody records u1. A change from nobody to u1 under another action also records u1,
  // this time from the card after it.
  const NfcData& subject = action == "unbind" ? from : to;
  UserId = subject.UserID;
  UserType = subject.UserType;
  SiteID = subject.SiteID;
  FromStatus = data::model::NFCStatusStr(from.Status).Int();
  ToStatus = data::model::NFCStatusStr(to.Status).Int();
  // Token, id and alias are those after the change, so a renamed card is recorded under its new
  // alias; source and device below come from the card before it.
  Token = to.Token;
  UniqueId = to.UniqueId;
  Alias = to.Alias;
  Source = from.Source;
  DeviceId = from.DeviceId;
}

// Alias, user type, site, source and device travel as JSON in the row's attributes. The token and
// the user and actor names are not copied, so they do not reach the row.
data::model::UserAssetRecord NfcRecord::ToModel() const {
  data::model::UserAssetRecord r;
  r.Type = "nfc";
  r.UserID = UserId;
  r.AssetID = UniqueId;
  r.ToStatus = ToStatus;
  r.FromStatus = FromStatus;
  r.Action = Action;
  r.ActorID = ActorId;
  data::model::AdditionalAttributes attrs;
  attrs.Alias = Alias;
  attrs.UserType = UserType;
  attrs.SiteID = SiteID;
  attrs.Source = Source;
  attrs.DeviceId = DeviceId;
  r.AdditionalAttributes.Data = attrs.ToJson();
  return r;
}

}  // namespace model::bo::nfc_bo
