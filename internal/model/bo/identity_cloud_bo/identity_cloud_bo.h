// The records the console exchanges with the wallet-pass cloud: request
// bodies and the `data` of its answers. Times in them are Unix seconds.
// Unknown keys of an answer are ignored; a member of the wrong JSON type
// fails the read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/model/user_asset_keyvane.h"
#include "lib/records/datetime.h"
#include "lib/records/record.h"

namespace model::bo::identity_cloud_bo {

using lib::records::DateTime;
using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

#define UR_CLOUD_RECORD(T)                                                \
  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);         \
  void WriteJSON(JsonWriter& w) const;                                    \
  lib::Result<std::string> MarshalJSON() const;                           \
  friend bool operator==(const T&, const T&) = default

// The console's four Apple NFC keys; travels only inside its own encryption.
// Each key is left out when empty.
struct WalletNfcKey {
  std::string AppleNfcSecureKey00;   // "apple_nfc_secure_key_00"
  std::string AppleNfcSecureKey01;   // "apple_nfc_secure_key_01"
  std::string AppleNfcExpressKey00;  // "apple_nfc_express_key_00"
  std::string AppleNfcExpressKey01;  // "apple_nfc_express_key_01"
  UR_CLOUD_RECORD(WalletNfcKey);
};

// One pass as the cloud lists it.
struct CloudKeyvane {
  int64_t ActivatedAt = 0;  // "activated_at": 0 when never activated
  std::string CardId;       // "card_id"
  int64_t ExpiredAt = 0;    // "expired_at": 0 when none
  std::string UniqueId;     // "unique_id"
  std::string UserId;       // "user_id"
  std::string UserEmail;    // "user_email"
  std::string Status;       // "status"
  std::string PreviousStatus;  // "previous_status"
  std::string CardType;     // "card_type"
  std::vector<data::model::Bundle> Bundles;           // "bundles"
  std::optional<data::model::CardConfig> CardConfig;  // "card_config", null when absent
  std::string UserStatus;   // "user_status"
  std::string CardOrgType;  // "card_org_type"
  std::string CardName;     // "card_name"

  // A new table row of the pass under the console's instance id: times of 0
  // stay absent; the name's search index is filled (a failure to fill it
  // leaves the index empty). Id, console and time stamps are the store's.
  data::model::UserAssetKeyvane ToDBModel(const std::string& accessInstanceId) const;
  UR_CLOUD_RECORD(CloudKeyvane);
};

// A name and address change of one pass.
struct UpdateKeyvaneParams {
  std::string UniqueId;   // "unique_id"
  std::string CardName;   // "card_name"
  std::string UserEmail;  // "user_email"
  UR_CLOUD_RECORD(UpdateKeyvaneParams);
};

// Asks the cloud to issue passes.
struct CreateKeyvaneRequest {
  int64_t Quantity = 0;        // "quantity"
  bool IsAutoScaling = false;  // "is_auto_scaling"
  UR_CLOUD_RECORD(CreateKeyvaneRequest);
};

// One issued pass; "reader_mac" and other keys are ignored.
struct CreatedKeyvane {
  std::string CardId;            // "card_id"
  std::string CreatedAt;         // "created_at"
  std::string UniqueId;          // "unique_id"
  std::string AccessInstanceId;  // "access_instance_id"
  UR_CLOUD_RECORD(CreatedKeyvane);
};

// The holder as the cloud shows them; every member may be null.
struct UserProfile {
  std::optional<std::string> Name;              // "name"
  std::optional<std::string> Email;             // "email"
  std::optional<DateTime> StartDate;            // "start_date"
  std::optional<DateTime> EndDate;              // "end_date"
  std::optional<std::string> EmployeeId;        // "employee_id"
  std::optional<std::string> OrganizationName;  // "organization_name"
  std::optional<std::string> Classification;    // "classification"
  UR_CLOUD_RECORD(UserProfile);
};

// One pass status change.
struct UpdateKeyvaneRequest {
  std::string UserId;                       // "user_id"
  std::string UserType;                     // "user_type"
  std::string WalletNfcId;                  // "wallet_nfc_id"
  std::string WalletNfcType;                // "wallet_nfc_type"
  bool AdoptByNexil = false;                // "adopt_by_nexil"
  std::optional<identity_cloud_bo::UserProfile> UserProfile;  // "user_profile", null when absent
  std::string UserStatus;                   // "user_status"
  std::string WalletNfcKey;                 // "wallet_nfc_key"
  std::string Status;                       // "status"
  std::string PreviousStatus;               // "previous_status"
  std::string Reason;                       // "reason"
  std::vector<data::model::Bundle> Bundles;  // "bundles"
  std::string OpStatus;                     // "op_status": "provision" or "update"
  std::string AccessInstanceId;             // "access_instance_id": sent encrypted
  std::string NewUserId;                    // "new_user_id"
  // Never written: asks the client to drop a repeat of the same request.
  bool EnableDedupe = false;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const UpdateKeyvaneRequest&, const UpdateKeyvaneRequest&) = default;
};

// Log-safe fields: "access_instance_id", "organization_type", "stripe_region".
using SafeFields = std::map<std::string, std::string>;

// The console's enrolment record as the cloud keeps it.
struct BillingSetting {
  std::string AccessInstanceId;         // "access_instance_id": encrypted on the wire
  std::string WalletNfcKey;             // "wallet_nfc_key": the four keys, encrypted, hex
  std::string OrganizationType;         // "organization_type"
  std::string ServiceOwner;             // "service_owner"
  std::string StripeRegion;             // "stripe_region": the console's cloud region
  std::string Tci;                      // "tci"
  std::string TerminalType;             // "terminal_type"
  int64_t GooglePassAuthKeyVersion = 0;  // "google_pass_auth_key_version"
  std::string GooglePassAuthKey;        // "google_pass_auth_key"
  int64_t AutoScaling = 0;              // "auto_scaling": 1 is on

  bool IsChangeGooglePassAuthKey(const std::string& key) const { return key != GooglePassAuthKey; }
  bool IsChangeGooglePassAuthKeyVersion(int64_t version) const { return version != GooglePassAuthKeyVersion; }
  SafeFields SafeLogFields() const;
  UR_CLOUD_RECORD(BillingSetting);
};

// An enrolment or a settings change; every key is left out when empty.
struct UpdateBillingSettingRequest {
  std::string AccessInstanceId;  // "access_instance_id": sent encrypted
  std::string WalletNfcKey;      // "wallet_nfc_key"
  std::string ConsoleName;       // "console_name"
  std::string ConsoleCountry;    // "console_country"
  std::string StripeRegion;      // "stripe_region"
  std::string OrganizationType;  // "organization_type"
  std::string ServiceOwner;      // "service_owner"
  int64_t EnablePassDate = 0;    // "enable_pass_date": when the pass terms were accepted
  std::string Source;            // "source"
  std::optional<std::string> UserQuantity;  // "user_quantity": sent encrypted

  SafeFields SafeLogFields() const;
  UR_CLOUD_RECORD(UpdateBillingSettingRequest);
};

struct PublicTimezone {
  std::string Country;   // "country"
  std::string Timezone;  // "timezone"
  std::string IsoCode;   // "iso_code"
  UR_CLOUD_RECORD(PublicTimezone);
};

// One console of the owner.
struct ConsoleSetting {
  std::string ConsoleId;        // "console_id"
  std::string ConsoleName;      // "console_name"
  std::string ConsoleAlias;     // "console_alias"
  std::string ConsoleType;      // "console_type"
  int64_t KeyvaneQuantity = 0;  // "keyvane_quantity"
  UR_CLOUD_RECORD(ConsoleSetting);
};

// What a transfer moved.
struct RestoreConsoleResponse {
  std::vector<std::string> Ids;  // "ids"
  std::string Site;              // "site", left out when empty
  UR_CLOUD_RECORD(RestoreConsoleResponse);
};

// A pass was added to a phone wallet.
struct PassActivationParams {
  identity_cloud_bo::UserProfile UserProfile;  // "user_profile"
  std::string KeyvaneId;   // "keyvane_id"
  std::string PassId;      // "pass_id"
  std::string DeviceId;    // "device_id"
  int64_t DeviceType = 0;  // "device_type"
  std::string DeviceName;  // "device_name"
  std::string ActorId;     // "actor_id"
  UR_CLOUD_RECORD(PassActivationParams);
};

struct PassActivationResult {
  std::string PassId;     // "pass_id"
  std::string SignedUrl;  // "signed_url"
  UR_CLOUD_RECORD(PassActivationResult);
};

struct PassActivities {
  int64_t Iphone = 0;      // "iphone"
  int64_t Iwatch = 0;      // "iwatch"
  int64_t Keyvane = 0;     // "keyvane"
  int64_t GooglePass = 0;  // "google_pass"
  int64_t ApplePass = 0;   // "apple_pass"
  UR_CLOUD_RECORD(PassActivities);
};

// The daily activity report.
struct PassActiveDays {
  std::string Date;                      // "date"
  std::string Type;                      // "type"
  std::map<std::string, int64_t> Total;  // "total"
  PassActivities Activities;             // "activities"
  UR_CLOUD_RECORD(PassActiveDays);
};

#undef UR_CLOUD_RECORD

}  // namespace model::bo::identity_cloud_bo
