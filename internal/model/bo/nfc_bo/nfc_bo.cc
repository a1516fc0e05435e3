#include "internal/model/bo/nfc_bo/nfc_bo.h"

#include "internal/model/bo/json_fields.h"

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

}  // namespace model::bo::nfc_bo
