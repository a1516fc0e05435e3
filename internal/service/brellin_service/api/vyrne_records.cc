/*
 * Turns the hub's records into JSON and back. Each reader first checks that it was given an object
 * or null, then reads its members one by one and returns the first error, so members ahead of the
 * failing one may already be set. Each writer emits its keys in a fixed alphabetical order, which
 * callers that compare the text rely on. The nested records are reached through the members of the
 * outer ones.
 */
#include "internal/service/brellin_service/api/vyrne_records.h"

#include "internal/model/bo/json_fields.h"

namespace service::brellin_service::api {

using namespace model::bo::fields;

lib::Error NfcSettings::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.NfcSettings")) return err;
  return Member(v, "NfcSettings", "allow_third_party_nfc_cards", AllowThirdPartyNfcCards);
}

// The flag is written even when false, so a present record never turns into an empty object.
void NfcSettings::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "allow_third_party_nfc_cards", AllowThirdPartyNfcCards);
  w.EndObject();
}

lib::Error PinSettings::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.PinSettings")) return err;
  if (auto e = Member(v, "PinSettings", "pin_code_length", PinCodeLength)) return e;
  return Member(v, "PinSettings", "pin_code_length_type", PinCodeLengthType);
}

// The length is written even at 0 while an empty type is dropped, so a default record gives
// {"pin_code_length":0}.
void PinSettings::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "pin_code_length", PinCodeLength);
  PutUnlessEmpty(w, "pin_code_length_type", PinCodeLengthType);
  w.EndObject();
}

lib::Error AccessGlobalConfig::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.AccessGlobalConfig")) return err;
  // Inside this struct the name NfcSettings means the optional member, which hides the record type
  // of the same name; the same goes for PinSettings below.
  if (auto e = Member(v, "AccessGlobalConfig", "nfc_settings", NfcSettings)) return e;
  return Member(v, "AccessGlobalConfig", "pin_settings", PinSettings);
}

// Both parts can be absent, and the result is then "{}".
void AccessGlobalConfig::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "nfc_settings", NfcSettings);
  PutUnlessEmpty(w, "pin_settings", PinSettings);
  w.EndObject();
}

lib::Error VyrneBuild::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.VyrneBuild")) return err;
  // Shared by the calls below so that they name the same record; it must match this type when the
  // code is copied for a new one.
  const char* r = "VyrneBuild";
  if (auto e = Member(v, r, "build_time", BuildTime)) return e;
  if (auto e = Member(v, r, "commit", Commit)) return e;
  return Member(v, r, "version", Version);
}

void VyrneBuild::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "build_time", BuildTime);
  PutUnlessEmpty(w, "commit", Commit);
  PutUnlessEmpty(w, "version", Version);
  w.EndObject();
}

lib::Error VyrneOrganization::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.VyrneOrganization")) return err;
  const char* r = "VyrneOrganization";
  if (auto e = Member(v, r, "org_domain", OrgDomain)) return e;
  if (auto e = Member(v, r, "org_icon", OrgIcon)) return e;
  if (auto e = Member(v, r, "org_id", OrgId)) return e;
  return Member(v, r, "org_name", OrgName);
}

// With only org_id "o1" and org_name "Org" set, this writes {"org_id":"o1","org_name":"Org"}.
void VyrneOrganization::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "org_domain", OrgDomain);
  PutUnlessEmpty(w, "org_icon", OrgIcon);
  PutUnlessEmpty(w, "org_id", OrgId);
  PutUnlessEmpty(w, "org_name", OrgName);
  w.EndObject();
}

lib::Error VyrneInfo::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.VyrneInfo")) return err;
  const char* r = "VyrneInfo";
  if (auto e = Member(v, r, "build", Build)) return e;
  if (auto e = Member(v, r, "dep_agent_version", DepAgentVersion)) return e;
  if (auto e = Member(v, r, "features", Features)) return e;
  if (auto e = Member(v, r, "is_setup", IsSetup)) return e;
  if (auto e = Member(v, r, "organization", Organization)) return e;
  if (auto e = Member(v, r, "update_channel", UpdateChannel)) return e;
  return Member(v, r, "user_agent", UserAgent);
}

// The features and is_setup keys are written in every case; the others depend on having a value. A
// new member has to be added both here and in ReadJSON, or it is lost in a round trip.
void VyrneInfo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "build", Build);
  PutUnlessEmpty(w, "dep_agent_version", DepAgentVersion);
  PutListOrNull(w, "features", Features);
  Put(w, "is_setup", IsSetup);
  PutUnlessEmpty(w, "organization", Organization);
  PutUnlessEmpty(w, "update_channel", UpdateChannel);
  PutUnlessEmpty(w, "user_agent", UserAgent);
  w.EndObject();
}

lib::Error PostUserRadidiEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "api.PostUserRadidiEvent")) return err;
  // A null event_data is no data, as a missing one is.
  if (auto e = Member(v, "PostUserRadidiEvent", "event_data", EventData)) return e;
  return Member(v, "PostUserRadidiEvent", "event_type", EventType);
}

// Data that is absent leaves only the type, as in {"event_type":"nfc_create"}. The type is written
// even when empty.
void PostUserRadidiEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "event_data", EventData);
  Put(w, "event_type", EventType);
  w.EndObject();
}

}  // namespace service::brellin_service::api
