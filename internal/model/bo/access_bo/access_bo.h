// Records exchanged with the door-access application: its answer envelope,
// its setup state, visitors, the fingerprint capture body, error reports and
// the import data of each credential kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/spec/models/face_settings.h"
#include "internal/spec/models/user_asset.h"
#include "internal/spec/models/user_bt.h"
#include "lib/records/record.h"

namespace model::bo::access_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// One error report ("event", "error_type", "error_log").
struct ErrorEvent {
  std::string Event;
  std::string ErrorType;
  std::string ErrorLog;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const ErrorEvent&) const = default;
};

// The envelope every answer starts with.
struct BaseResponse {
  int64_t Code = 0;   // "code": 1 is success; only an integer reads
  std::string CodeS;  // "codeS": "SUCCESS" is success
  std::string Msg;    // "msg"

  // code 1, or codeS exactly "SUCCESS".
  bool IsSuccess() const { return Code == 1 || CodeS == "SUCCESS"; }
  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const BaseResponse&) const = default;
};

// The door-access application's setup state; every flag may be absent.
struct PavixStatus {
  std::optional<bool> Enabled;           // "enabled"
  std::optional<bool> IsMigrateEnd;      // "is_migrate_end"
  std::optional<bool> IsMigrating;       // "is_migrating"
  std::optional<bool> DataMigrateEnd;    // "data_migrate_end"
  std::optional<bool> DeviceMigrateEnd;  // "device_migrate_end"
  std::optional<bool> VyrneEnabled;      // "vyrne_enabled"
  std::string Error;                     // "error"
  std::string ErrorType;                 // "error_type"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const PavixStatus&) const = default;
};
// True only for a status whose enabled and is_migrate_end are both present and true.
bool IsEnabled(const std::optional<PavixStatus>& s);
// Whether the application runs in its own mode: true without a status, false
// when enabled (above) or when vyrne_enabled is present and true, else true.
bool IsQXMode(const std::optional<PavixStatus>& s);

// A visitor of the door-access application; every key left out when empty or 0.
struct VisitorInfo {
  std::string Email;          // "email"
  int64_t EndTime = 0;        // "end_time"
  std::string FirstName;      // "first_name"
  std::string LastName;       // "last_name"
  std::string MobilePhone;    // "mobile_phone"
  std::string Remarks;        // "remarks"
  int64_t StartTime = 0;      // "start_time"
  std::string UniqueId;       // "unique_id"
  std::string VisitorReason;  // "visitor_reason"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const VisitorInfo&) const = default;
};

// The body of the fingerprint capture calls; every key left out when empty or 0.
struct RegisterFingerprintRequest {
  std::string DeviceMac;       // "deviceMac"
  std::string UserId;          // "userId"
  int64_t FpId = 0;            // "fpId"
  std::string SessionId;       // "sessionId"
  int64_t TimeoutSeconds = 0;  // "timeoutSeconds"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const RegisterFingerprintRequest&) const = default;
};

// ---- import data

// One imported PIN code.
struct PinCodeBo {
  std::string UserId;        // "user_id"
  std::string UserType;      // "user_type"
  std::string PinCodeToken;  // "pin_code_token"
  int64_t PinCodeLength = 0;  // "pin_code_length"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const PinCodeBo&) const = default;
};

// One imported credential or QR code.
struct AccessCredential {
  std::string UserId;    // "user_id"
  std::string UserType;  // "user_type"
  std::string Value;     // "value"
  std::string Token;     // "token"
  std::string Status;    // "status"
  std::string Type;      // "type"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const AccessCredential&) const = default;
};

// The card records and change records are kept as received, for the card
// subsystem to read.
struct NfcMigrationData {
  std::vector<JsonValue> Nfcs;        // "nfcs"
  std::vector<JsonValue> NfcRecords;  // "nfc_records"
  std::string NfcAppKey;              // "nfc_app_key"
  std::string NfcSalt;                // "nfc_salt"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const NfcMigrationData&) const = default;
};

struct PinCodeMigrationData {
  std::vector<PinCodeBo> PinCodes;  // "pin_codes"
  std::string PinCodeSalt;          // "pin_code_salt"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const PinCodeMigrationData&) const = default;
};

struct UserBtMigrationData {
  std::vector<spec::models::UserBt> UserBts;  // "user_bts"
  std::string UserBtSalt;                     // "user_bt_salt"
  int64_t Revision = 0;                       // "revision"
  std::string UserBtKey;                      // "user_bt_key"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const UserBtMigrationData&) const = default;
};

struct FaceMigrationInfo {
  std::vector<spec::models::UserAsset> Faces;  // "faces"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const FaceMigrationInfo&) const = default;
};

struct CredentialMigrationData {
  bool SupportQrCodeAuth = false;                 // "support_qr_code_auth"
  std::string QrCodeAuthSecret;                   // "qr_code_auth_secret"
  std::string CredentialSalt;                     // "credential_salt"
  std::vector<AccessCredential> AccessCredentials;  // "access_credentials"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const CredentialMigrationData&) const = default;
};

// The passes and their settings are kept as received, for the pass subsystem to read.
struct WalletNfcMigrationData {
  std::vector<JsonValue> WalletNfcs;  // "wallet_nfcs"
  std::optional<JsonValue> Configs;   // "configs", left out when absent

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const WalletNfcMigrationData&) const = default;
};

}  // namespace model::bo::access_bo
