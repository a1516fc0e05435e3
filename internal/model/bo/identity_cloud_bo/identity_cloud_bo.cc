/*
 * Reads and writes the JSON records of the identity cloud, and turns a cloud card record into a
 * database row. The record types share one pattern: ReadJSON takes a parsed value, WriteJSON emits
 * the keys, and MarshalJSON hands the record to lib::records::Marshal. In every ReadJSON a null
 * counts as success and changes nothing, any other value has to pass CheckObject, and the first
 * member that fails ends the read. CloudKeyvane::ToDBModel leads from a record that was read to
 * storage, and SafeLogFields picks the members of the billing records meant for logs.
 */
#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"

#include <chrono>

#include "internal/model/bo/json_fields.h"

namespace model::bo::identity_cloud_bo {

using namespace model::bo::fields;

// Copies the record into a new row, member by member. The instance id comes from the caller
// because the cloud record has no key for it. The two second counts become optional timestamps,
// and LoadEncryptData runs last, on the filled row; an error from it is dropped and the row is
// returned all the same.
data::model::UserAssetKeyvane CloudKeyvane::ToDBModel(const std::string& accessInstanceId) const {
  data::model::UserAssetKeyvane row;
  row.UniqueID = UniqueId;
  row.UserId = UserId;
  row.UserStatus = UserStatus;
  // The current status is converted to the model's own type, while the previous status is assigned
  // as it is.
  row.Status = data::model::KeyvaneStatus(Status);
  row.PreviousStatus = PreviousStatus;
  row.CardId = CardId;
  row.CardType = CardType;
  row.CardConfig = CardConfig;
  row.Bundles = data::model::Bundles(Bundles);
  // The cloud's key for this value is card_org_type; the row keeps it under another name.
  row.OrganizationType = CardOrgType;
  row.AccessInstanceId = accessInstanceId;
  // The name and the email have to be in place before LoadEncryptData is called, since it takes no
  // arguments and can see them just through the row.
  row.CardName.Data = CardName;
  row.UserEmail.Data = UserEmail;
  // Zero is taken as not set and becomes an empty optional, while 1700000000 becomes a timestamp
  // of that many seconds. Without the test, a card that has no expiry would be stored with a real
  // time at the very start of the count.
  const auto at = [](int64_t seconds) -> std::optional<lib::pg::Timestamp> {
    if (seconds == 0) return std::nullopt;
    return lib::pg::Timestamp(std::chrono::seconds(seconds));
  };
  row.ExpiredAt = at(ExpiredAt);
  row.ActivatedAt = at(ActivatedAt);
  // A name that cannot be indexed is still stored; it is only not searchable.
  lib::IgnoreError(row.LoadEncryptData(), "the search index is optional");
  return row;
}

namespace {
// Names the three values that both billing records give out for logging, so a member added to
// either record stays out until it is added here. The parameters share one type, and the order
// instance, organization, region has to be kept by the callers: a swap would still compile and put
// values under the wrong keys.
SafeFields Safe(const std::string& instance, const std::string& org, const std::string& region) {
  return {{"access_instance_id", instance}, {"organization_type", org}, {"stripe_region", region}};
}
}  // namespace

// Leaves out the wallet and Google pass keys, among other members.
SafeFields BillingSetting::SafeLogFields() const { return Safe(AccessInstanceId, OrganizationType, StripeRegion); }
// Uses the same keys as BillingSetting, so log entries about a setting and about its update can be
// matched by instance.
SafeFields UpdateBillingSettingRequest::SafeLogFields() const {
  return Safe(AccessInstanceId, OrganizationType, StripeRegion);
}

// ---- JSON: keys in the order the cloud documents them

lib::Error WalletNfcKey::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Earlier values stay, so reading a null into a record that is used again does not clear it.
  if (v.is_null()) return {};
  // Comes before the lookups, because the members are found by key and that needs an object.
  if (auto err = CheckObject(v, where, "identity_cloud_bo.WalletNfcKey")) return err;
  // An error in a later key leaves the earlier ones assigned: if apple_nfc_express_key_00 is
  // refused, both secure keys have already been read. The caller has to discard the record on an
  // error.
  if (auto e = Member(v, "WalletNfcKey", "apple_nfc_secure_key_00", AppleNfcSecureKey00)) return e;
  if (auto e = Member(v, "WalletNfcKey", "apple_nfc_secure_key_01", AppleNfcSecureKey01)) return e;
  if (auto e = Member(v, "WalletNfcKey", "apple_nfc_express_key_00", AppleNfcExpressKey00)) return e;
  // The last result is returned as it is, so an empty error here means that the whole record was
  // read.
  return Member(v, "WalletNfcKey", "apple_nfc_express_key_01", AppleNfcExpressKey01);
}

void WalletNfcKey::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // An empty key is left out instead of being written as an empty string, so a record with none of
  // the four set is written as {}.
  PutUnlessEmpty(w, "apple_nfc_secure_key_00", AppleNfcSecureKey00);
  PutUnlessEmpty(w, "apple_nfc_secure_key_01", AppleNfcSecureKey01);
  PutUnlessEmpty(w, "apple_nfc_express_key_00", AppleNfcExpressKey00);
  PutUnlessEmpty(w, "apple_nfc_express_key_01", AppleNfcExpressKey01);
  w.EndObject();
}

lib::Result<std::string> WalletNfcKey::MarshalJSON() const { return lib::records::Marshal(*this); }

// Takes the fourteen keys of a card in the order in which WriteJSON emits them. A failure halfway
// leaves a mix: if status is refused, the times, ids and email have been read, while
// previous_status and what follows it have not. ToDBModel should therefore run just on a record
// whose read gave no error.
lib::Error CloudKeyvane::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.CloudKeyvane")) return err;
  if (auto e = Member(v, "CloudKeyvane", "activated_at", ActivatedAt)) return e;
  if (auto e = Member(v, "CloudKeyvane", "card_id", CardId)) return e;
  if (auto e = Member(v, "CloudKeyvane", "expired_at", ExpiredAt)) return e;
  if (auto e = Member(v, "CloudKeyvane", "unique_id", UniqueId)) return e;
  if (auto e = Member(v, "CloudKeyvane", "user_id", UserId)) return e;
  if (auto e = Member(v, "CloudKeyvane", "user_email", UserEmail)) return e;
  if (auto e = Member(v, "CloudKeyvane", "status", Status)) return e;
  if (auto e = Member(v, "CloudKeyvane", "previous_status", PreviousStatus)) return e;
  if (auto e = Member(v, "CloudKeyvane", "card_type", CardType)) return e;
  if (auto e = Member(v, "CloudKeyvane", "bundles", Bundles)) return e;
  if (auto e = Member(v, "CloudKeyvane", "card_config", CardConfig)) return e;
  if (auto e = Member(v, "CloudKeyvane", "user_status", UserStatus)) return e;
  if (auto e = Member(v, "CloudKeyvane", "card_org_type", CardOrgType)) return e;
  return Member(v, "CloudKeyvane", "card_name", CardName);
}

// Put writes the key of an unset member too, so the text has all fourteen keys. A card with no
// activation time goes out with activated_at as 0, the same value that ToDBModel takes as not set.
void CloudKeyvane::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "activated_at", ActivatedAt);
  Put(w, "card_id", CardId);
  Put(w, "expired_at", ExpiredAt);
  Put(w, "unique_id", UniqueId);
  Put(w, "user_id", UserId);
  Put(w, "user_email", UserEmail);
  Put(w, "status", Status);
  Put(w, "previous_status", PreviousStatus);
  Put(w, "card_type", CardType);
  Put(w, "bundles", Bundles);
  Put(w, "card_config", CardConfig);
  Put(w, "user_status", UserStatus);
  Put(w, "card_org_type", CardOrgType);
  Put(w, "card_name", CardName);
  w.EndObject();
}

lib::Result<std::string> CloudKeyvane::MarshalJSON() const { return lib::records::Marshal(*this); }

// The card's unique id travels inside this record, beside the name and email to set.
// UpdateKeyvaneRequest has no such key, so there the card has to be named by other means.
lib::Error UpdateKeyvaneParams::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.UpdateKeyvaneParams")) return err;
  if (auto e = Member(v, "UpdateKeyvaneParams", "unique_id", UniqueId)) return e;
  if (auto e = Member(v, "UpdateKeyvaneParams", "card_name", CardName)) return e;
  return Member(v, "UpdateKeyvaneParams", "user_email", UserEmail);
}

// A name or email that was not set still gets its key, so the reader meets three keys and cannot
// take a missing one as a sign to leave the value alone.
void UpdateKeyvaneParams::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "unique_id", UniqueId);
  Put(w, "card_name", CardName);
  Put(w, "user_email", UserEmail);
  w.EndObject();
}

lib::Result<std::string> UpdateKeyvaneParams::MarshalJSON() const { return lib::records::Marshal(*this); }

// The quantity is taken as it comes, with no limit applied here; a caller that needs a range has
// to check it after the read.
lib::Error CreateKeyvaneRequest::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.CreateKeyvaneRequest")) return err;
  if (auto e = Member(v, "CreateKeyvaneRequest", "quantity", Quantity)) return e;
  return Member(v, "CreateKeyvaneRequest", "is_auto_scaling", IsAutoScaling);
}

// The scaling flag is written for false as well, so the choice is stated and not left to the
// reader's default.
void CreateKeyvaneRequest::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "quantity", Quantity);
  Put(w, "is_auto_scaling", IsAutoScaling);
  w.EndObject();
}

lib::Result<std::string> CreateKeyvaneRequest::MarshalJSON() const { return lib::records::Marshal(*this); }

// This record names its access instance itself, unlike CloudKeyvane, where the instance has to be
// handed to ToDBModel.
lib::Error CreatedKeyvane::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.CreatedKeyvane")) return err;
  if (auto e = Member(v, "CreatedKeyvane", "card_id", CardId)) return e;
  if (auto e = Member(v, "CreatedKeyvane", "created_at", CreatedAt)) return e;
  if (auto e = Member(v, "CreatedKeyvane", "unique_id", UniqueId)) return e;
  return Member(v, "CreatedKeyvane", "access_instance_id", AccessInstanceId);
}

// The creation time goes out in the form in which the record holds it, without the zero handling
// that ToDBModel gives to the times of a card.
void CreatedKeyvane::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "card_id", CardId);
  Put(w, "created_at", CreatedAt);
  Put(w, "unique_id", UniqueId);
  Put(w, "access_instance_id", AccessInstanceId);
  w.EndObject();
}

lib::Result<std::string> CreatedKeyvane::MarshalJSON() const { return lib::records::Marshal(*this); }

// Nothing here compares start_date with end_date, so a caller that relies on their order has to
// check it.
lib::Error UserProfile::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.UserProfile")) return err;
  if (auto e = Member(v, "UserProfile", "name", Name)) return e;
  if (auto e = Member(v, "UserProfile", "email", Email)) return e;
  if (auto e = Member(v, "UserProfile", "start_date", StartDate)) return e;
  if (auto e = Member(v, "UserProfile", "end_date", EndDate)) return e;
  if (auto e = Member(v, "UserProfile", "employee_id", EmployeeId)) return e;
  if (auto e = Member(v, "UserProfile", "organization_name", OrganizationName)) return e;
  return Member(v, "UserProfile", "classification", Classification);
}

// Writes all seven keys, so a profile with just a name and an email still shows the others under
// their keys.
void UserProfile::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "name", Name);
  Put(w, "email", Email);
  Put(w, "start_date", StartDate);
  Put(w, "end_date", EndDate);
  Put(w, "employee_id", EmployeeId);
  Put(w, "organization_name", OrganizationName);
  Put(w, "classification", Classification);
  w.EndObject();
}

lib::Result<std::string> UserProfile::MarshalJSON() const { return lib::records::Marshal(*this); }

// Reads the record with the most keys here, fifteen. A status change travels as status with
// previous_status, and a change of user as user_id with new_user_id; the read does not check that
// both halves of a pair are there.
lib::Error UpdateKeyvaneRequest::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.UpdateKeyvaneRequest")) return err;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "user_id", UserId)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "user_type", UserType)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "wallet_nfc_id", WalletNfcId)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "wallet_nfc_type", WalletNfcType)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "adopt_by_nexil", AdoptByNexil)) return e;
  // Inside this class UserProfile and WalletNfcKey name the members, which hide the record types
  // of the same names in the namespace. Code in these methods that needs the types has to qualify
  // them.
  if (auto e = Member(v, "UpdateKeyvaneRequest", "user_profile", UserProfile)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "user_status", UserStatus)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "wallet_nfc_key", WalletNfcKey)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "status", Status)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "previous_status", PreviousStatus)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "reason", Reason)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "bundles", Bundles)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "op_status", OpStatus)) return e;
  if (auto e = Member(v, "UpdateKeyvaneRequest", "access_instance_id", AccessInstanceId)) return e;
  return Member(v, "UpdateKeyvaneRequest", "new_user_id", NewUserId);
}

// Emits the fifteen keys even when a request changes a single value. The list has to stay in step
// with the one in ReadJSON: a member added to one of them alone would be lost when a record is
// written and read back.
void UpdateKeyvaneRequest::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "user_id", UserId);
  Put(w, "user_type", UserType);
  Put(w, "wallet_nfc_id", WalletNfcId);
  Put(w, "wallet_nfc_type", WalletNfcType);
  Put(w, "adopt_by_nexil", AdoptByNexil);
  Put(w, "user_profile", UserProfile);
  Put(w, "user_status", UserStatus);
  Put(w, "wallet_nfc_key", WalletNfcKey);
  Put(w, "status", Status);
  Put(w, "previous_status", PreviousStatus);
  Put(w, "reason", Reason);
  Put(w, "bundles", Bundles);
  Put(w, "op_status", OpStatus);
  Put(w, "access_instance_id", AccessInstanceId);
  Put(w, "new_user_id", NewUserId);
  w.EndObject();
}

lib::Result<std::string> UpdateKeyvaneRequest::MarshalJSON() const { return lib::records::Marshal(*this); }

// Reads the ten keys of a billing setting. The setting carries key material beside plain values
// such as the region, which is why logging goes through SafeLogFields.
lib::Error BillingSetting::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.BillingSetting")) return err;
  if (auto e = Member(v, "BillingSetting", "access_instance_id", AccessInstanceId)) return e;
  if (auto e = Member(v, "BillingSetting", "wallet_nfc_key", WalletNfcKey)) return e;
  if (auto e = Member(v, "BillingSetting", "organization_type", OrganizationType)) return e;
  if (auto e = Member(v, "BillingSetting", "service_owner", ServiceOwner)) return e;
  if (auto e = Member(v, "BillingSetting", "stripe_region", StripeRegion)) return e;
  if (auto e = Member(v, "BillingSetting", "tci", Tci)) return e;
  if (auto e = Member(v, "BillingSetting", "terminal_type", TerminalType)) return e;
  // The version is read before google_pass_auth_key, so if that key is refused, the record holds
  // the new version beside the old key.
  if (auto e = Member(v, "BillingSetting", "google_pass_auth_key_version", GooglePassAuthKeyVersion)) return e;
  if (auto e = Member(v, "BillingSetting", "google_pass_auth_key", GooglePassAuthKey)) return e;
  return Member(v, "BillingSetting", "auto_scaling", AutoScaling);
}

// The text includes wallet_nfc_key and google_pass_auth_key, so it is meant for the peer or the
// store and not for a log line.
void BillingSetting::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "access_instance_id", AccessInstanceId);
  Put(w, "wallet_nfc_key", WalletNfcKey);
  Put(w, "organization_type", OrganizationType);
  Put(w, "service_owner", ServiceOwner);
  Put(w, "stripe_region", StripeRegion);
  Put(w, "tci", Tci);
  Put(w, "terminal_type", TerminalType);
  Put(w, "google_pass_auth_key_version", GooglePassAuthKeyVersion);
  Put(w, "google_pass_auth_key", GooglePassAuthKey);
  Put(w, "auto_scaling", AutoScaling);
  w.EndObject();
}

lib::Result<std::string> BillingSetting::MarshalJSON() const { return lib::records::Marshal(*this); }

// Reads the ten keys of a billing update. The set differs from BillingSetting: the console's name
// and country, the pass date, the source and the user quantity are found here alone, while the
// Google pass keys are not part of an update.
lib::Error UpdateBillingSettingRequest::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.UpdateBillingSettingRequest")) return err;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "access_instance_id", AccessInstanceId)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "wallet_nfc_key", WalletNfcKey)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "console_name", ConsoleName)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "console_country", ConsoleCountry)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "stripe_region", StripeRegion)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "organization_type", OrganizationType)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "service_owner", ServiceOwner)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "enable_pass_date", EnablePassDate)) return e;
  if (auto e = Member(v, "UpdateBillingSettingRequest", "source", Source)) return e;
  return Member(v, "UpdateBillingSettingRequest", "user_quantity", UserQuantity);
}

// Unlike BillingSetting, this leaves out the members that are empty. A request with just the
// instance id and the region set is written with access_instance_id and stripe_region and no other
// key. An empty value therefore cannot be sent as an instruction to clear something.
void UpdateBillingSettingRequest::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "access_instance_id", AccessInstanceId);
  PutUnlessEmpty(w, "wallet_nfc_key", WalletNfcKey);
  PutUnlessEmpty(w, "console_name", ConsoleName);
  PutUnlessEmpty(w, "console_country", ConsoleCountry);
  PutUnlessEmpty(w, "stripe_region", StripeRegion);
  PutUnlessEmpty(w, "organization_type", OrganizationType);
  PutUnlessEmpty(w, "service_owner", ServiceOwner);
  PutUnlessEmpty(w, "enable_pass_date", EnablePassDate);
  PutUnlessEmpty(w, "source", Source);
  PutUnlessEmpty(w, "user_quantity", UserQuantity);
  w.EndObject();
}

lib::Result<std::string> UpdateBillingSettingRequest::MarshalJSON() const { return lib::records::Marshal(*this); }

// The three values are not looked up in any list here, so an unknown country or zone has to be
// caught where it is used.
lib::Error PublicTimezone::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.PublicTimezone")) return err;
  if (auto e = Member(v, "PublicTimezone", "country", Country)) return e;
  if (auto e = Member(v, "PublicTimezone", "timezone", Timezone)) return e;
  return Member(v, "PublicTimezone", "iso_code", IsoCode);
}

void PublicTimezone::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "country", Country);
  Put(w, "timezone", Timezone);
  Put(w, "iso_code", IsoCode);
  w.EndObject();
}

lib::Result<std::string> PublicTimezone::MarshalJSON() const { return lib::records::Marshal(*this); }

// The quantity is read last; if it is refused, the console's id, name, alias and type have already
// been stored.
lib::Error ConsoleSetting::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.ConsoleSetting")) return err;
  if (auto e = Member(v, "ConsoleSetting", "console_id", ConsoleId)) return e;
  if (auto e = Member(v, "ConsoleSetting", "console_name", ConsoleName)) return e;
  if (auto e = Member(v, "ConsoleSetting", "console_alias", ConsoleAlias)) return e;
  if (auto e = Member(v, "ConsoleSetting", "console_type", ConsoleType)) return e;
  return Member(v, "ConsoleSetting", "keyvane_quantity", KeyvaneQuantity);
}

// All five keys are written, so a console without an alias still shows console_alias.
void ConsoleSetting::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "console_id", ConsoleId);
  Put(w, "console_name", ConsoleName);
  Put(w, "console_alias", ConsoleAlias);
  Put(w, "console_type", ConsoleType);
  Put(w, "keyvane_quantity", KeyvaneQuantity);
  w.EndObject();
}

lib::Result<std::string> ConsoleSetting::MarshalJSON() const { return lib::records::Marshal(*this); }

// Reads the ids before the site, so a site that is refused leaves a record whose ids are already
// filled.
lib::Error RestoreConsoleResponse::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.RestoreConsoleResponse")) return err;
  if (auto e = Member(v, "RestoreConsoleResponse", "ids", Ids)) return e;
  return Member(v, "RestoreConsoleResponse", "site", Site);
}

void RestoreConsoleResponse::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "ids", Ids);
  // An empty site is dropped, while ids keeps its key even with no entries; an answer without a
  // site thus has the single key ids.
  PutUnlessEmpty(w, "site", Site);
  w.EndObject();
}

lib::Result<std::string> RestoreConsoleResponse::MarshalJSON() const { return lib::records::Marshal(*this); }

// The profile is read first and as a whole. If it is refused, the pass, device and actor members
// have not been touched yet.
lib::Error PassActivationParams::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.PassActivationParams")) return err;
  if (auto e = Member(v, "PassActivationParams", "user_profile", UserProfile)) return e;
  if (auto e = Member(v, "PassActivationParams", "keyvane_id", KeyvaneId)) return e;
  if (auto e = Member(v, "PassActivationParams", "pass_id", PassId)) return e;
  if (auto e = Member(v, "PassActivationParams", "device_id", DeviceId)) return e;
  if (auto e = Member(v, "PassActivationParams", "device_type", DeviceType)) return e;
  if (auto e = Member(v, "PassActivationParams", "device_name", DeviceName)) return e;
  return Member(v, "PassActivationParams", "actor_id", ActorId);
}

// The profile is written as one value under user_profile, ahead of the flat members. The other
// keys are present even when their members are empty, so the reader can count on all seven.
void PassActivationParams::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "user_profile", UserProfile);
  Put(w, "keyvane_id", KeyvaneId);
  Put(w, "pass_id", PassId);
  Put(w, "device_id", DeviceId);
  Put(w, "device_type", DeviceType);
  Put(w, "device_name", DeviceName);
  Put(w, "actor_id", ActorId);
  w.EndObject();
}

lib::Result<std::string> PassActivationParams::MarshalJSON() const { return lib::records::Marshal(*this); }

// The pass id has the same key as in PassActivationParams, so a result can be matched with its
// request by that value.
lib::Error PassActivationResult::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.PassActivationResult")) return err;
  if (auto e = Member(v, "PassActivationResult", "pass_id", PassId)) return e;
  return Member(v, "PassActivationResult", "signed_url", SignedUrl);
}

// Both keys are written even when no URL was set, so a reader has to look at the value of
// signed_url and not at whether the key exists.
void PassActivationResult::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "pass_id", PassId);
  Put(w, "signed_url", SignedUrl);
  w.EndObject();
}

lib::Result<std::string> PassActivationResult::MarshalJSON() const { return lib::records::Marshal(*this); }

// Reads one value for each of five kinds, and forms no sum of them; the total is a member of
// PassActiveDays.
lib::Error PassActivities::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.PassActivities")) return err;
  if (auto e = Member(v, "PassActivities", "iphone", Iphone)) return e;
  if (auto e = Member(v, "PassActivities", "iwatch", Iwatch)) return e;
  if (auto e = Member(v, "PassActivities", "keyvane", Keyvane)) return e;
  if (auto e = Member(v, "PassActivities", "google_pass", GooglePass)) return e;
  return Member(v, "PassActivities", "apple_pass", ApplePass);
}

void PassActivities::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "iphone", Iphone);
  Put(w, "iwatch", Iwatch);
  Put(w, "keyvane", Keyvane);
  Put(w, "google_pass", GooglePass);
  Put(w, "apple_pass", ApplePass);
  w.EndObject();
}

lib::Result<std::string> PassActivities::MarshalJSON() const { return lib::records::Marshal(*this); }

// The total is taken from the text and not worked out from the activities, so the two can disagree
// after a read that gave no error.
lib::Error PassActiveDays::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_bo.PassActiveDays")) return err;
  if (auto e = Member(v, "PassActiveDays", "date", Date)) return e;
  if (auto e = Member(v, "PassActiveDays", "type", Type)) return e;
  if (auto e = Member(v, "PassActiveDays", "total", Total)) return e;
  return Member(v, "PassActiveDays", "activities", Activities);
}

// Writes the total as it is held. Code that changes the activities has to set the total itself
// before this runs.
void PassActiveDays::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "date", Date);
  Put(w, "type", Type);
  Put(w, "total", Total);
  Put(w, "activities", Activities);
  w.EndObject();
}

lib::Result<std::string> PassActiveDays::MarshalJSON() const { return lib::records::Marshal(*this); }

}  // namespace model::bo::identity_cloud_bo
