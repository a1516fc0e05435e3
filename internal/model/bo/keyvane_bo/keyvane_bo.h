// The service record of one wallet pass, as the pass service works on it, as
// the REST controllers convert it and as the pass events carry it: built from
// a row of the pass table and, when known, the holder's directory record,
// with the visible status and the actions the pass allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/model/bo/logs_bo/logs_bo.h"
#include "lib/records/datetime.h"
#include "lib/records/record.h"

namespace model::bo::tovel_bo {
struct User;
}

namespace model::bo::keyvane_bo {

using lib::records::DateTime;
using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// Which actions the console's user interface offers for the pass.
struct ButtonSettings {
  bool SupportResuming = false;    // "support_resuming"
  bool SupportUnassigned = false;  // "support_unassigned"
  bool SupportSuspended = false;   // "support_suspended"
  bool SupportAssigned = false;    // "support_assigned"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const ButtonSettings&, const ButtonSettings&) = default;
};

// Every key is written, in this order, except expired_at and activated_at
// (left out when absent) and previous_status (left out when empty).
struct WalletNfc {
  std::string UniqueId;          // "unique_id"
  std::string CredentialId;      // "credential_id"
  std::string UserId;            // "user_id"
  std::string UserStatus;        // "user_status": "UNLINK" once the holder is gone
  std::string UserName;          // "user_name"
  std::string UserAvatar;        // "user_avatar"
  std::string Email;             // "email": the directory's address
  std::string UserEmail;         // "user_email": the pass's address, else the directory's
  std::string OrganizationType;  // "organization_type"
  std::optional<DateTime> ExpiredAt;    // "expired_at"
  std::optional<DateTime> ActivatedAt;  // "activated_at"
  std::string CardName;          // "card_name"
  std::string CardId;            // "card_id"
  std::string Status;            // "status": the visible status
  std::string PreviousStatus;    // "previous_status"
  DateTime LastActivity;         // "last_activity": the zero time when never used
  std::vector<data::model::Bundle> Bundles;  // "bundles": without disabled ones
  std::string CardType;                  // "card_type"
  std::string CardConfigurationId;       // "card_configuration_id"
  std::string CardTemplateId;            // "card_template_id"
  std::string SharingInstanceId;         // "sharing_instance_id"
  std::string ProvisioningCredentialId;  // "provisioning_credential_id"
  std::string EnvironmentId;             // "environment_id"
  std::string GooglePassId;              // "google_pass_id"
  std::string GooglePassSignedUrl;       // "google_pass_signed_url"
  keyvane_bo::ButtonSettings ButtonSettings;  // "button_settings"
  std::string AccessInstanceId;          // "access_instance_id"

  // Name, picture and both addresses from the directory's record; the pass's
  // own address is replaced too.
  void BuildUserInfo(const tovel_bo::User& user);
  // Email when set, else UserEmail.
  const std::string& GetUserEmail() const;
  // Activated at a time after the Unix epoch by at least one second.
  bool IsActived() const;
  // {"wallet_nfc", unique id, card name or, without one, card id}.
  logs_bo::Entity GetSystemlogEntity() const;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const WalletNfc&, const WalletNfc&) = default;
};

using WalletNfcs = std::vector<WalletNfc>;

// The entity of a pass; nothing for none.
std::optional<logs_bo::Entity> GetSystemlogEntity(const WalletNfc* nfc);
// One entity per pass, in order.
std::vector<std::optional<logs_bo::Entity>> GetSystemlogEntities(const WalletNfcs& nfcs);

// Sorts in place by visible status rank, then by name (card name, else card
// id) compared without letter case; equal passes end in no defined order.
void Sort(WalletNfcs& nfcs);

// The record of a table row (none gives the empty record) and the holder's
// directory record, of which only the first is used (it may be none).
WalletNfc ToWalletNfcBo(const data::model::UserAssetKeyvane* row,
                        const std::vector<const tovel_bo::User*>& users = {});

// One pass of a provisioning push, matched to stored passes by its id.
struct ProvisionKeyvane {
  std::string UniqueId;
  std::string UserId;
  std::string CredentialId;
  data::model::KeyvaneStatus Status;
  std::string CardName;
  std::string CardId;
  std::string CardType;
  data::model::CardConfig CardConfig;
  std::vector<data::model::Bundle> Bundles;
  std::string AccessInstanceId;

  const std::string& GetID() const { return UniqueId; }
  friend bool operator==(const ProvisionKeyvane&, const ProvisionKeyvane&) = default;
};
using ProvisionKeyvaneList = std::vector<ProvisionKeyvane>;

// The console's pass settings as the settings operations report them.
struct WalletNfcSetting {
  std::string AccessInstanceId;   // the cloud's instance id; never serialised
  std::string OrganizationType;   // "organization_type"
  std::string ServiceOwner;       // "service_owner"
  bool ShowInstallTip = false;    // "show_install_tip"
  bool AgreedTerms = false;       // "agreed_terms"
  bool ExpressMode = false;       // "express_mode"
  int64_t AssignableCards = 0;    // "assignable_cards"
  int64_t ExpiringSoonTime = 0;   // "expiring_soon_time": Unix seconds, 0 for none
  int64_t ExpiredPassCount = 0;   // "expired_pass_count"
  int64_t ExpiringPassCount = 0;  // "expiring_pass_count"
  friend bool operator==(const WalletNfcSetting&, const WalletNfcSetting&) = default;
};

// Who changed a pass, and when.
struct WalletNfcOperator {
  std::string Action;
  std::optional<DateTime> Time;
  std::string UserId;
  std::string UserName;
  std::string UserAvatar;
  friend bool operator==(const WalletNfcOperator&, const WalletNfcOperator&) = default;
};

// The holder and pass a change concerned.
struct WalletNfcTarget {
  std::string UserId;
  std::string UserName;
  std::string CardName;
  int64_t BundleDeviceType = 0;
  friend bool operator==(const WalletNfcTarget&, const WalletNfcTarget&) = default;
};

// One change-log entry of a pass.
struct WalletNfcLog {
  std::optional<WalletNfcOperator> Operator;
  std::optional<WalletNfcTarget> Target;
  std::string WalletNfcId;
  friend bool operator==(const WalletNfcLog&, const WalletNfcLog&) = default;
};

// The invitation e-mail of a pass: to whom it goes, at which address, for
// which pass.
struct SendInvitationParam {
  std::string UserId;     // "user_id"
  std::string Email;      // "email"
  std::string KeyvaneId;  // "keyvane_id"
  friend bool operator==(const SendInvitationParam&, const SendInvitationParam&) = default;
};

}  // namespace model::bo::keyvane_bo
