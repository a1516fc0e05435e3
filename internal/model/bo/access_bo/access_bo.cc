/*
 * Converts the door-access records to and from JSON, and answers two questions about the setup
 * state. Each ReadJSON lets a null through as success without touching the record, refuses what
 * CheckObject refuses, then hands the keys one by one to Member and stops at the first error.
 * Nothing is rolled back, so a failed read can leave a partly filled record that the caller should
 * drop. Each WriteJSON emits one object with its keys in a fixed order, and the choice of Put,
 * PutUnlessEmpty or PutListOrNull decides how an empty value appears.
 */
#include "internal/model/bo/access_bo/access_bo.h"

#include "internal/model/bo/json_fields.h"

namespace model::bo::access_bo {

using namespace model::bo::fields;

lib::Error ErrorEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Tested before CheckObject, so a null is not judged as an object, and a record that already
  // holds values keeps them.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.ErrorEvent")) return err;
  const char* r = "ErrorEvent";
  if (auto e = Member(v, r, "event", Event)) return e;
  if (auto e = Member(v, r, "error_type", ErrorType)) return e;
  return Member(v, r, "error_log", ErrorLog);
}

void ErrorEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "event", Event);
  Put(w, "error_type", ErrorType);
  Put(w, "error_log", ErrorLog);
  w.EndObject();
}

// A null read into a fresh record leaves Code 0 and CodeS empty, which IsSuccess takes as failure
// although the read itself succeeds.
lib::Error BaseResponse::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.BaseResponse")) return err;
  const char* r = "BaseResponse";
  if (auto e = Member(v, r, "code", Code)) return e;
  if (auto e = Member(v, r, "codeS", CodeS)) return e;
  return Member(v, r, "msg", Msg);
}

void BaseResponse::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "code", Code);
  Put(w, "codeS", CodeS);
  Put(w, "msg", Msg);
  w.EndObject();
}

// Reading a null into a fresh status leaves the flags unset; IsEnabled then gives false and
// IsQXMode true, the same as for no status at all.
lib::Error PavixStatus::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.PavixStatus")) return err;
  const char* r = "PavixStatus";
  if (auto e = Member(v, r, "enabled", Enabled)) return e;
  if (auto e = Member(v, r, "is_migrate_end", IsMigrateEnd)) return e;
  if (auto e = Member(v, r, "is_migrating", IsMigrating)) return e;
  if (auto e = Member(v, r, "data_migrate_end", DataMigrateEnd)) return e;
  if (auto e = Member(v, r, "device_migrate_end", DeviceMigrateEnd)) return e;
  if (auto e = Member(v, r, "vyrne_enabled", VyrneEnabled)) return e;
  if (auto e = Member(v, r, "error", Error)) return e;
  return Member(v, r, "error_type", ErrorType);
}

// A flag never received leaves its key out, so absent does not turn into false on the way through;
// the two error texts are written even when empty.
void PavixStatus::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "enabled", Enabled);
  PutUnlessEmpty(w, "is_migrate_end", IsMigrateEnd);
  PutUnlessEmpty(w, "is_migrating", IsMigrating);
  PutUnlessEmpty(w, "data_migrate_end", DataMigrateEnd);
  PutUnlessEmpty(w, "device_migrate_end", DeviceMigrateEnd);
  PutUnlessEmpty(w, "vyrne_enabled", VyrneEnabled);
  Put(w, "error", Error);
  Put(w, "error_type", ErrorType);
  w.EndObject();
}

bool IsEnabled(const std::optional<PavixStatus>& s) {
  // s->Enabled tests whether the flag is present and *s->Enabled reads it; the presence tests must
  // stay first, as reading an empty optional is undefined.
  return s && s->Enabled && s->IsMigrateEnd && *s->Enabled && *s->IsMigrateEnd;
}

bool IsQXMode(const std::optional<PavixStatus>& s) {
  if (!s) return true;
  if (IsEnabled(s)) return false;
  // With enabled true, is_migrate_end absent and vyrne_enabled false, IsEnabled gives false and
  // this line gives true, so an unfinished migration still counts as the application's own mode.
  return !(s->VyrneEnabled && *s->VyrneEnabled);
}

// Start and end are stored as the integers received; they are not compared here, so an end before
// the start is not noticed.
lib::Error VisitorInfo::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.VisitorInfo")) return err;
  const char* r = "VisitorInfo";
  if (auto e = Member(v, r, "email", Email)) return e;
  if (auto e = Member(v, r, "end_time", EndTime)) return e;
  if (auto e = Member(v, r, "first_name", FirstName)) return e;
  if (auto e = Member(v, r, "last_name", LastName)) return e;
  if (auto e = Member(v, r, "mobile_phone", MobilePhone)) return e;
  if (auto e = Member(v, r, "remarks", Remarks)) return e;
  if (auto e = Member(v, r, "start_time", StartTime)) return e;
  if (auto e = Member(v, r, "unique_id", UniqueId)) return e;
  return Member(v, r, "visitor_reason", VisitorReason);
}

// A time of 0 is dropped like an empty text, so a receiver cannot tell it from a time that was
// never set.
void VisitorInfo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "email", Email);
  PutUnlessEmpty(w, "end_time", EndTime);
  PutUnlessEmpty(w, "first_name", FirstName);
  PutUnlessEmpty(w, "last_name", LastName);
  PutUnlessEmpty(w, "mobile_phone", MobilePhone);
  PutUnlessEmpty(w, "remarks", Remarks);
  PutUnlessEmpty(w, "start_time", StartTime);
  PutUnlessEmpty(w, "unique_id", UniqueId);
  PutUnlessEmpty(w, "visitor_reason", VisitorReason);
  w.EndObject();
}

// The keys are in camel case, unlike the snake case of the visitor and migration records; a key
// changed to that style would no longer match the body of the capture calls.
lib::Error RegisterFingerprintRequest::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.RegisterFingerprintRequest")) return err;
  const char* r = "RegisterFingerprintRequest";
  if (auto e = Member(v, r, "deviceMac", DeviceMac)) return e;
  if (auto e = Member(v, r, "userId", UserId)) return e;
  if (auto e = Member(v, r, "fpId", FpId)) return e;
  if (auto e = Member(v, r, "sessionId", SessionId)) return e;
  return Member(v, r, "timeoutSeconds", TimeoutSeconds);
}

void RegisterFingerprintRequest::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "deviceMac", DeviceMac);
  PutUnlessEmpty(w, "userId", UserId);
  PutUnlessEmpty(w, "fpId", FpId);
  PutUnlessEmpty(w, "sessionId", SessionId);
  // A timeout of 0 leaves the key out, so the receiver sees no timeout given and not one of zero
  // seconds.
  PutUnlessEmpty(w, "timeoutSeconds", TimeoutSeconds);
  w.EndObject();
}

lib::Error PinCodeBo::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.PinCodeBo")) return err;
  const char* r = "PinCodeBo";
  if (auto e = Member(v, r, "user_id", UserId)) return e;
  if (auto e = Member(v, r, "user_type", UserType)) return e;
  if (auto e = Member(v, r, "pin_code_token", PinCodeToken)) return e;
  // The length comes as a number of its own; nothing here derives it from pin_code_token or
  // compares the two.
  return Member(v, r, "pin_code_length", PinCodeLength);
}

void PinCodeBo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "user_id", UserId);
  Put(w, "user_type", UserType);
  Put(w, "pin_code_token", PinCodeToken);
  Put(w, "pin_code_length", PinCodeLength);
  w.EndObject();
}

lib::Error AccessCredential::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.AccessCredential")) return err;
  const char* r = "AccessCredential";
  if (auto e = Member(v, r, "user_id", UserId)) return e;
  if (auto e = Member(v, r, "user_type", UserType)) return e;
  if (auto e = Member(v, r, "value", Value)) return e;
  if (auto e = Member(v, r, "token", Token)) return e;
  if (auto e = Member(v, r, "status", Status)) return e;
  return Member(v, r, "type", Type);
}

void AccessCredential::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "user_id", UserId);
  Put(w, "user_type", UserType);
  Put(w, "value", Value);
  Put(w, "token", Token);
  Put(w, "status", Status);
  Put(w, "type", Type);
  w.EndObject();
}

lib::Error NfcMigrationData::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.NfcMigrationData")) return err;
  const char* r = "NfcMigrationData";
  // The elements are raw JsonValue items, so their inner shape is not checked here and a malformed
  // card shows up only when the card subsystem reads it.
  if (auto e = Member(v, r, "nfcs", Nfcs)) return e;
  if (auto e = Member(v, r, "nfc_records", NfcRecords)) return e;
  if (auto e = Member(v, r, "nfc_app_key", NfcAppKey)) return e;
  return Member(v, r, "nfc_salt", NfcSalt);
}

void NfcMigrationData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // Written with PutListOrNull and not PutUnlessEmpty, which keeps the key in the object even
  // without cards.
  PutListOrNull(w, "nfcs", Nfcs);
  PutListOrNull(w, "nfc_records", NfcRecords);
  Put(w, "nfc_app_key", NfcAppKey);
  Put(w, "nfc_salt", NfcSalt);
  w.EndObject();
}

lib::Error PinCodeMigrationData::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.PinCodeMigrationData")) return err;
  const char* r = "PinCodeMigrationData";
  // An error in the list ends the read before pin_code_salt is reached, so a failed record can
  // hold codes without their salt.
  if (auto e = Member(v, r, "pin_codes", PinCodes)) return e;
  return Member(v, r, "pin_code_salt", PinCodeSalt);
}

void PinCodeMigrationData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutListOrNull(w, "pin_codes", PinCodes);
  Put(w, "pin_code_salt", PinCodeSalt);
  w.EndObject();
}

lib::Error UserBtMigrationData::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.UserBtMigrationData")) return err;
  const char* r = "UserBtMigrationData";
  if (auto e = Member(v, r, "user_bts", UserBts)) return e;
  if (auto e = Member(v, r, "user_bt_salt", UserBtSalt)) return e;
  if (auto e = Member(v, r, "revision", Revision)) return e;
  return Member(v, r, "user_bt_key", UserBtKey);
}

void UserBtMigrationData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutListOrNull(w, "user_bts", UserBts);
  Put(w, "user_bt_salt", UserBtSalt);
  Put(w, "revision", Revision);
  Put(w, "user_bt_key", UserBtKey);
  w.EndObject();
}

lib::Error FaceMigrationInfo::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.FaceMigrationInfo")) return err;
  const char* r = "FaceMigrationInfo";
  // The list must sit under faces in an object; a bare array is turned away by CheckObject above.
  return Member(v, r, "faces", Faces);
}

void FaceMigrationInfo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutListOrNull(w, "faces", Faces);
  w.EndObject();
}

lib::Error CredentialMigrationData::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.CredentialMigrationData")) return err;
  const char* r = "CredentialMigrationData";
  // The flag and the secret are read independently; nothing here demands a secret when the flag is
  // true.
  if (auto e = Member(v, r, "support_qr_code_auth", SupportQrCodeAuth)) return e;
  if (auto e = Member(v, r, "qr_code_auth_secret", QrCodeAuthSecret)) return e;
  if (auto e = Member(v, r, "credential_salt", CredentialSalt)) return e;
  return Member(v, r, "access_credentials", AccessCredentials);
}

void CredentialMigrationData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "support_qr_code_auth", SupportQrCodeAuth);
  Put(w, "qr_code_auth_secret", QrCodeAuthSecret);
  Put(w, "credential_salt", CredentialSalt);
  PutListOrNull(w, "access_credentials", AccessCredentials);
  w.EndObject();
}

lib::Error WalletNfcMigrationData::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "access_bo.WalletNfcMigrationData")) return err;
  const char* r = "WalletNfcMigrationData";
  if (auto e = Member(v, r, "wallet_nfcs", WalletNfcs)) return e;
  return Member(v, r, "configs", Configs);
}

void WalletNfcMigrationData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutListOrNull(w, "wallet_nfcs", WalletNfcs);
  // Left out when there are no settings, while wallet_nfcs above keeps its key even for an empty
  // list.
  PutUnlessEmpty(w, "configs", Configs);
  w.EndObject();
}

}  // namespace model::bo::access_bo
