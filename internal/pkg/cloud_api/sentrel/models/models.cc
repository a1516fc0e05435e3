/*
 * Turns the sentrel request, answer and error records into JSON and back, and checks them for
 * absent or out-of-range values. Each ReadJSON goes through ReadObject, which deals with null and
 * non-objects before the members are read one after another up to the first failure. WriteJSON
 * puts the members in a fixed order. Validate gathers its failures in a list instead of stopping,
 * hands them to Collect at the end, and checks nested records through their own Validate. Reading
 * does not test presence or range, so a caller that needs those runs Validate itself.
 */
#include "internal/pkg/cloud_api/sentrel/models/models.h"

#include <array>
#include <utility>

#include "internal/model/bo/json_fields.h"

namespace pkg::cloud_api::sentrel::models {

namespace rt = lib::records;
using model::bo::fields::CheckObject;
using model::bo::fields::Member;
using model::bo::fields::Put;
using model::bo::fields::PutUnlessEmpty;

namespace {

// Reads v as an object record (null leaves the record as it is).
template <class F>
lib::Error ReadObject(const JsonValue& v, const FieldRef& where, std::string_view record, F&& members) {
  // Null counts as success and returns before members runs, so the fields keep the values they
  // had.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, record)) return err;
  return members();
}

// Only absence fails: a present but empty string passes, since the optional is tested and not its
// text.
lib::Error RequiredText(std::string_view name, const std::optional<std::string>& v) {
  return v ? lib::Error() : rt::Required(name);
}

// A required integer within the description's bounds; every failure is kept.
void CheckInteger(std::vector<lib::Error>& errs, std::string_view name, const std::optional<int64_t>& v) {
  // An absent value gets the one required failure and returns, because the bounds checks below
  // dereference it.
  if (!v) {
    errs.push_back(rt::Required(name));
    return;
  }
  // Both bounds are inclusive: 9007199254740991 passes and 9007199254740992 fails the maximum. As
  // the lower bound lies below the upper, at most one of the two checks adds a failure.
  if (auto err = rt::CheckMinimum(name, *v, kMinInteger)) errs.push_back(std::move(err));
  if (auto err = rt::CheckMaximum(name, *v, kMaxInteger)) errs.push_back(std::move(err));
}

// Drops the empty error that means success, so the list holds failures alone, in the order of the
// checks.
void Keep(std::vector<lib::Error>& errs, lib::Error err) {
  if (err) errs.push_back(std::move(err));
}

// A required nested record: absent fails as required, else its own failures named under name.
template <class T>
lib::Error CheckNested(std::string_view name, const std::optional<T>& v, const Formats& formats) {
  if (!v) return rt::Required(name);
  // Name becomes a prefix of the nested failure: a bad major inside ibeacon is reported as
  // ibeacon.major.
  return rt::ValidateName(v->Validate(formats), name);
}

}  // namespace

// ---- card enrolment request

lib::Error PostIdentityNfcRegisterParamsBodyP0::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return ReadObject(v, where, "PostIdentityNfcRegisterParamsBodyP0", [&]() -> lib::Error {
    // When device_mac has the wrong type the read ends here, with AdditionalProperties still
    // untouched.
    if (auto err = Member(v, "PostIdentityNfcRegisterParamsBodyP0", "device_mac", DeviceMac)) return err;
    // The other keys are collected aside and then replace the whole map, so none from an earlier
    // read survives. Reading {"device_mac":"m"} leaves the map empty.
    std::map<std::string, JsonValue> rest;
    for (const auto& [key, value] : v.object())
      if (key != "device_mac") rest.emplace(key, value);
    AdditionalProperties = std::move(rest);
    return {};
  });
}

// The map iterates in key order, so the text does not depend on the order in which keys arrived:
// z, m, a come out as a, m, z.
void PostIdentityNfcRegisterParamsBodyP0::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "device_mac", DeviceMac);
  // A "device_mac" among the others would write the key twice.
  for (const auto& [key, value] : AdditionalProperties)
    if (key != "device_mac") Put(w, key, value);
  w.EndObject();
}

// The additional properties are not checked, and Formats stays unnamed because nothing here uses
// it.
lib::Error PostIdentityNfcRegisterParamsBodyP0::Validate(const Formats&) const {
  std::vector<lib::Error> errs;
  Keep(errs, RequiredText("device_mac", DeviceMac));
  return rt::Collect(std::move(errs));
}

// ---- fingerprint requests

lib::Error PostIdentityFingerprintRegisterBody::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Members are assigned as they are read, so a failure at sessionId leaves deviceMac and fpId
  // already set. UnmarshalBinary hides this by decoding into a new record; a direct caller of
  // ReadJSON sees the half-read one.
  return ReadObject(v, where, "PostIdentityFingerprintRegisterBody", [&]() -> lib::Error {
    const char* r = "PostIdentityFingerprintRegisterBody";
    if (auto e = Member(v, r, "deviceMac", DeviceMac)) return e;
    if (auto e = Member(v, r, "fpId", FpID)) return e;
    if (auto e = Member(v, r, "sessionId", SessionID)) return e;
    if (auto e = Member(v, r, "timeoutSeconds", TimeoutSeconds)) return e;
    return Member(v, r, "userId", UserID);
  });
}

// Absent fields are written as null, so all five keys appear even for an empty record.
void PostIdentityFingerprintRegisterBody::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "deviceMac", DeviceMac);
  Put(w, "fpId", FpID);
  Put(w, "sessionId", SessionID);
  Put(w, "timeoutSeconds", TimeoutSeconds);
  Put(w, "userId", UserID);
  w.EndObject();
}

// No check returns early, so an empty record yields five failures. The order of the calls is the
// order in which callers see them in the error text.
lib::Error PostIdentityFingerprintRegisterBody::Validate(const Formats&) const {
  std::vector<lib::Error> errs;
  Keep(errs, RequiredText("deviceMac", DeviceMac));
  CheckInteger(errs, "fpId", FpID);
  Keep(errs, RequiredText("sessionId", SessionID));
  CheckInteger(errs, "timeoutSeconds", TimeoutSeconds);
  Keep(errs, RequiredText("userId", UserID));
  return rt::Collect(std::move(errs));
}

lib::Error PostIdentityFingerprintQuitBody::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return ReadObject(v, where, "PostIdentityFingerprintQuitBody", [&]() -> lib::Error {
    // If both members are bad, the error for deviceMac is the one returned.
    if (auto e = Member(v, "PostIdentityFingerprintQuitBody", "deviceMac", DeviceMac)) return e;
    return Member(v, "PostIdentityFingerprintQuitBody", "sessionId", SessionID);
  });
}

void PostIdentityFingerprintQuitBody::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "deviceMac", DeviceMac);
  Put(w, "sessionId", SessionID);
  w.EndObject();
}

lib::Error PostIdentityFingerprintQuitBody::Validate(const Formats&) const {
  std::vector<lib::Error> errs;
  Keep(errs, RequiredText("deviceMac", DeviceMac));
  Keep(errs, RequiredText("sessionId", SessionID));
  return rt::Collect(std::move(errs));
}

// ---- beacon settings

lib::Error PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon::ReadJSON(const JsonValue& v,
                                                                             const FieldRef& where) {
  const char* r = "PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon";
  // Capturing the local r by reference works because ReadObject calls the lambda before it returns
  // and does not store it.
  return ReadObject(v, where, r, [&]() -> lib::Error {
    if (auto e = Member(v, r, "major", Major)) return e;
    if (auto e = Member(v, r, "minor", Minor)) return e;
    return Member(v, r, "uuid", UUID);
  });
}

void PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "major", Major);
  Put(w, "minor", Minor);
  Put(w, "uuid", UUID);
  w.EndObject();
}

lib::Error PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon::Validate(const Formats&) const {
  std::vector<lib::Error> errs;
  CheckInteger(errs, "major", Major);
  CheckInteger(errs, "minor", Minor);
  // Presence is the whole check: the form of the text is not looked at, so "u" passes.
  Keep(errs, RequiredText("uuid", UUID));
  return rt::Collect(std::move(errs));
}

lib::Error PostIdentityDeviceConfigsParamsBodyDevicesItems0::ReadJSON(const JsonValue& v, const FieldRef& where) {
  const char* r = "PostIdentityDeviceConfigsParamsBodyDevicesItems0";
  return ReadObject(v, where, r, [&]() -> lib::Error {
    // A failure inside the beacon ends this read before mac is touched.
    if (auto e = Member(v, r, "ibeacon", Ibeacon)) return e;
    return Member(v, r, "mac", Mac);
  });
}

void PostIdentityDeviceConfigsParamsBodyDevicesItems0::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // An absent beacon is written as null, while a present one with absent fields becomes an object
  // holding nulls.
  Put(w, "ibeacon", Ibeacon);
  Put(w, "mac", Mac);
  w.EndObject();
}

lib::Error PostIdentityDeviceConfigsParamsBodyDevicesItems0::Validate(const Formats& formats) const {
  std::vector<lib::Error> errs;
  // This one entry can carry several failures: a beacon with just major set gives both
  // ibeacon.minor and ibeacon.uuid.
  Keep(errs, CheckNested("ibeacon", Ibeacon, formats));
  Keep(errs, RequiredText("mac", Mac));
  return rt::Collect(std::move(errs));
}

lib::Error PostIdentityDeviceConfigsBody::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Items are optionals, so a null in the array stays as an empty item and those after it keep
  // their index.
  return ReadObject(v, where, "PostIdentityDeviceConfigsBody",
                    [&] { return Member(v, "PostIdentityDeviceConfigsBody", "devices", Devices); });
}

void PostIdentityDeviceConfigsBody::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "devices", Devices);
  w.EndObject();
}

lib::Error PostIdentityDeviceConfigsBody::Validate(const Formats& formats) const {
  std::vector<lib::Error> errs;
  // An absent list fails, but an empty one passes, having no element to check. ValidateElements
  // ends at the first failing item and puts its index in the name, as in devices.1.ibeacon.minor.
  if (!Devices)
    errs.push_back(rt::Required("devices"));
  else
    Keep(errs, rt::ValidateElements("devices", *Devices, formats));
  return rt::Collect(std::move(errs));
}

lib::Error PostIdentityDeviceMacConfigsBody::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return ReadObject(v, where, "PostIdentityDeviceMacConfigsBody",
                    [&] { return Member(v, "PostIdentityDeviceMacConfigsBody", "ibeacon", Ibeacon); });
}

void PostIdentityDeviceMacConfigsBody::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "ibeacon", Ibeacon);
  w.EndObject();
}

lib::Error PostIdentityDeviceMacConfigsBody::Validate(const Formats& formats) const {
  std::vector<lib::Error> errs;
  // With a single beacon the failure path has no index, for example ibeacon.major.
  Keep(errs, CheckNested("ibeacon", Ibeacon, formats));
  return rt::Collect(std::move(errs));
}

// ---- answers

lib::Error PostIdentityNfcRegisterOKBody::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // The key here is session_id, while other records use sessionId; the spelling is part of the
  // JSON format and has to stay different.
  return ReadObject(v, where, "PostIdentityNfcRegisterOKBody",
                    [&] { return Member(v, "PostIdentityNfcRegisterOKBody", "session_id", SessionID); });
}

void PostIdentityNfcRegisterOKBody::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "session_id", SessionID);
  w.EndObject();
}

lib::Error PostIdentityNfcRegisterOKBody::Validate(const Formats&) const {
  std::vector<lib::Error> errs;
  Keep(errs, RequiredText("session_id", SessionID));
  return rt::Collect(std::move(errs));
}

lib::Error GetIdentityNfcSessionSessionIDOKBody::ReadJSON(const JsonValue& v, const FieldRef& where) {
  const char* r = "GetIdentityNfcSessionSessionIDOKBody";
  return ReadObject(v, where, r, [&]() -> lib::Error {
    // cardV2PubKey, sysId and qxCardId are plain strings, so in a new record an absent key reads
    // the same as an empty text.
    if (auto e = Member(v, r, "cardV2PubKey", CardV2PubKey)) return e;
    if (auto e = Member(v, r, "deviceMac", DeviceMac)) return e;
    if (auto e = Member(v, r, "nfcId", NfcID)) return e;
    if (auto e = Member(v, r, "result", Result)) return e;
    if (auto e = Member(v, r, "sessionId", SessionID)) return e;
    if (auto e = Member(v, r, "sysId", SysID)) return e;
    if (auto e = Member(v, r, "token", Token)) return e;
    return Member(v, r, "qxCardId", QxCardID);
  });
}

void GetIdentityNfcSessionSessionIDOKBody::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "cardV2PubKey", CardV2PubKey);
  Put(w, "deviceMac", DeviceMac);
  Put(w, "nfcId", NfcID);
  Put(w, "result", Result);
  Put(w, "sessionId", SessionID);
  PutUnlessEmpty(w, "sysId", SysID);
  Put(w, "token", Token);
  PutUnlessEmpty(w, "qxCardId", QxCardID);
  w.EndObject();
}

lib::Error GetIdentityNfcSessionSessionIDOKBody::Validate(const Formats&) const {
  // The order of this array shows in the failure message, which lists the allowed values as
  // success, provision_failed, invalid_card.
  static constexpr std::array<std::string_view, 3> kResults = {kResultSuccess, kResultProvisionFailed,
                                                               kResultInvalidCard};
  std::vector<lib::Error> errs;
  Keep(errs, RequiredText("deviceMac", DeviceMac));
  Keep(errs, RequiredText("nfcId", NfcID));
  // Presence comes first because the enum check dereferences Result. The comparison is exact, so
  // "Success" with a capital fails.
  if (!Result)
    errs.push_back(rt::Required("result"));
  else
    Keep(errs, rt::CheckEnum("result", *Result, kResults));
  Keep(errs, RequiredText("sessionId", SessionID));
  Keep(errs, RequiredText("token", Token));
  return rt::Collect(std::move(errs));
}

lib::Error GenericError::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return ReadObject(v, where, "GenericError", [&]() -> lib::Error {
    // A cause that is not an object, such as a text, fails the read before error and name are
    // reached.
    if (auto e = Member(v, "GenericError", "cause", Cause)) return e;
    if (auto e = Member(v, "GenericError", "error", Error)) return e;
    return Member(v, "GenericError", "name", Name);
  });
}

void GenericError::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // A cause read as an empty object is dropped on writing, whereas an absent error or name still
  // appears as null.
  PutUnlessEmpty(w, "cause", Cause);
  Put(w, "error", Error);
  Put(w, "name", Name);
  w.EndObject();
}

lib::Error GenericError::Validate(const Formats&) const {
  std::vector<lib::Error> errs;
  Keep(errs, RequiredText("error", Error));
  Keep(errs, RequiredText("name", Name));
  return rt::Collect(std::move(errs));
}

}  // namespace pkg::cloud_api::sentrel::models
