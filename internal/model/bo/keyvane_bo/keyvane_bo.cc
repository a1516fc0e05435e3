/*
 * Builds the pass record the console works with from a table row and its holder, moves that record
 * to and from JSON, orders lists of passes and names them for the system log. ToWalletNfcBo does
 * most of the deciding: it copies the row, drops times that stand for no time, overlays the first
 * user, derives the button flags and only then masks an unlinked pass. That order matters because
 * the flags need the stored status and the filtered activation time. Nothing here keeps state
 * between calls.
 */
#include "internal/model/bo/keyvane_bo/keyvane_bo.h"

#include <algorithm>
#include <chrono>

#include "internal/model/bo/json_fields.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/casefold/casefold.h"

namespace model::bo::keyvane_bo {

using namespace model::bo::fields;
using data::model::KeyvaneStatus;

namespace {

// Compared with the row's user status, not with the status of the pass itself.
constexpr char kUnlink[] = "UNLINK";

bool In(const std::vector<KeyvaneStatus>& list, const std::string& status) {
  return std::find(list.begin(), list.end(), KeyvaneStatus(status)) != list.end();
}

// Flooring, not truncating, keeps instants before the epoch on their own day: 1969-12-31 18:00
// gives 1969, while truncation towards zero would give 1970. The year is counted in UTC.
std::chrono::year YearOf(lib::pg::Timestamp t) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year();
}

// Callers rule out zero times first. Where the system clock counts 64-bit nanoseconds it spans
// roughly the years 1677 to 2262, so a time in year 1 would overflow in this cast.
DateTime ToDateTime(lib::pg::Timestamp t) {
  return DateTime::FromTimePoint(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// The table's zero instant (the epoch) or the zero time of records written
// elsewhere (0001-01-01): no time.
bool IsZeroTime(lib::pg::Timestamp t) { return t == lib::pg::Timestamp{} || YearOf(t) == std::chrono::year(1); }

// An expiry or activation counts when set, not zero and not in the epoch's
// year: rows written without a real time carry such values.
std::optional<DateTime> Shown(const std::optional<lib::pg::Timestamp>& t) {
  // The test for a missing value must come first, since the others dereference it. 1970-06-01
  // yields nothing, 1971-01-01 is shown.
  if (!t || IsZeroTime(*t) || YearOf(*t) == std::chrono::year(1970)) return std::nullopt;
  return ToDateTime(*t);
}

}  // namespace

// ---- ButtonSettings

lib::Error ButtonSettings::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Null leaves the members as they were, so it reads as the defaults only on a fresh record.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "keyvane_bo.ButtonSettings")) return err;
  if (auto e = Member(v, "ButtonSettings", "support_resuming", SupportResuming)) return e;
  if (auto e = Member(v, "ButtonSettings", "support_unassigned", SupportUnassigned)) return e;
  if (auto e = Member(v, "ButtonSettings", "support_suspended", SupportSuspended)) return e;
  return Member(v, "ButtonSettings", "support_assigned", SupportAssigned);
}

void ButtonSettings::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "support_resuming", SupportResuming);
  Put(w, "support_unassigned", SupportUnassigned);
  Put(w, "support_suspended", SupportSuspended);
  Put(w, "support_assigned", SupportAssigned);
  w.EndObject();
}

// ---- WalletNfc

void WalletNfc::BuildUserInfo(const tovel_bo::User& user) {
  UserName = user.Name;
  UserAvatar = user.SsoPicture.empty() ? user.AvatarRelativePath : user.SsoPicture;
  Email = user.Email;
  // Replaces the stored address even when the user's is empty, whereas ToWalletNfcBo keeps the
  // row's address if it has one.
  UserEmail = user.UserEmail;
}

// The reference points into this record, so it must not outlive the record or a change to the
// address.
const std::string& WalletNfc::GetUserEmail() const { return Email.empty() ? UserEmail : Email; }

// Needs a time strictly after the epoch. Rows are already filtered by Shown, but a record read
// from JSON can still carry a zero or negative time.
bool WalletNfc::IsActived() const { return ActivatedAt && !ActivatedAt->IsZero() && ActivatedAt->Unix() > 0; }

logs_bo::Entity WalletNfc::GetSystemlogEntity() const {
  logs_bo::Entity e;
  e.Type = "wallet_nfc";
  e.ID = UniqueId;
  e.DisplayName = CardName.empty() ? CardId : CardName;
  return e;
}

// Stops at the first member that fails, and members read before it keep their new values. A caller
// should therefore discard the record on error.
lib::Error WalletNfc::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "keyvane_bo.WalletNfc")) return err;
  constexpr std::string_view r = "WalletNfc";
  if (auto e = Member(v, r, "unique_id", UniqueId)) return e;
  if (auto e = Member(v, r, "credential_id", CredentialId)) return e;
  if (auto e = Member(v, r, "user_id", UserId)) return e;
  if (auto e = Member(v, r, "user_status", UserStatus)) return e;
  if (auto e = Member(v, r, "user_name", UserName)) return e;
  if (auto e = Member(v, r, "user_avatar", UserAvatar)) return e;
  if (auto e = Member(v, r, "email", Email)) return e;
  if (auto e = Member(v, r, "user_email", UserEmail)) return e;
  if (auto e = Member(v, r, "organization_type", OrganizationType)) return e;
  if (auto e = Member(v, r, "expired_at", ExpiredAt)) return e;
  if (auto e = Member(v, r, "activated_at", ActivatedAt)) return e;
  if (auto e = Member(v, r, "card_name", CardName)) return e;
  if (auto e = Member(v, r, "card_id", CardId)) return e;
  if (auto e = Member(v, r, "status", Status)) return e;
  if (auto e = Member(v, r, "previous_status", PreviousStatus)) return e;
  if (auto e = Member(v, r, "last_activity", LastActivity)) return e;
  if (auto e = Member(v, r, "bundles", Bundles)) return e;
  if (auto e = Member(v, r, "card_type", CardType)) return e;
  if (auto e = Member(v, r, "card_configuration_id", CardConfigurationId)) return e;
  if (auto e = Member(v, r, "card_template_id", CardTemplateId)) return e;
  if (auto e = Member(v, r, "sharing_instance_id", SharingInstanceId)) return e;
  if (auto e = Member(v, r, "provisioning_credential_id", ProvisioningCredentialId)) return e;
  if (auto e = Member(v, r, "environment_id", EnvironmentId)) return e;
  if (auto e = Member(v, r, "google_pass_id", GooglePassId)) return e;
  if (auto e = Member(v, r, "google_pass_signed_url", GooglePassSignedUrl)) return e;
  if (auto e = Member(v, r, "button_settings", ButtonSettings)) return e;
  return Member(v, r, "access_instance_id", AccessInstanceId);
}

void WalletNfc::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "unique_id", UniqueId);
  Put(w, "credential_id", CredentialId);
  Put(w, "user_id", UserId);
  Put(w, "user_status", UserStatus);
  Put(w, "user_name", UserName);
  Put(w, "user_avatar", UserAvatar);
  Put(w, "email", Email);
  Put(w, "user_email", UserEmail);
  Put(w, "organization_type", OrganizationType);
  // The two times and the previous status are left out when empty, while every other key is
  // written even when its value is empty.
  PutUnlessEmpty(w, "expired_at", ExpiredAt);
  PutUnlessEmpty(w, "activated_at", ActivatedAt);
  Put(w, "card_name", CardName);
  Put(w, "card_id", CardId);
  Put(w, "status", Status);
  PutUnlessEmpty(w, "previous_status", PreviousStatus);
  Put(w, "last_activity", LastActivity);
  Put(w, "bundles", Bundles);
  Put(w, "card_type", CardType);
  Put(w, "card_configuration_id", CardConfigurationId);
  Put(w, "card_template_id", CardTemplateId);
  Put(w, "sharing_instance_id", SharingInstanceId);
  Put(w, "provisioning_credential_id", ProvisioningCredentialId);
  Put(w, "environment_id", EnvironmentId);
  Put(w, "google_pass_id", GooglePassId);
  Put(w, "google_pass_signed_url", GooglePassSignedUrl);
  Put(w, "button_settings", ButtonSettings);
  Put(w, "access_instance_id", AccessInstanceId);
  w.EndObject();
}

lib::Result<std::string> WalletNfc::MarshalJSON() const { return lib::records::Marshal(*this); }

std::optional<logs_bo::Entity> GetSystemlogEntity(const WalletNfc* nfc) {
  if (!nfc) return std::nullopt;
  return nfc->GetSystemlogEntity();
}

// Gives one entry per pass in the same order, and each entry is filled because the passes are held
// by value.
std::vector<std::optional<logs_bo::Entity>> GetSystemlogEntities(const WalletNfcs& nfcs) {
  std::vector<std::optional<logs_bo::Entity>> out;
  out.reserve(nfcs.size());
  for (const auto& n : nfcs) out.emplace_back(n.GetSystemlogEntity());
  return out;
}

// Orders by status rank, then by case-folded card name, with the card id standing in for an empty
// name. Ranks and names (1, "bob"), (0, "Zed"), (1, "Alice") come out as Zed, Alice, bob. Passes
// equal in both keys may end up in either order, as std::sort is not stable.
void Sort(WalletNfcs& nfcs) {
  // The keys are computed once per pass, not once per comparison.
  struct Key {
    int order;
    std::string name;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(nfcs.size());
  for (size_t i = 0; i < nfcs.size(); ++i) {
    const WalletNfc& n = nfcs[i];
    keys.push_back({KeyvaneStatus(n.Status).Order(), lib::casefold::FoldCase(n.CardName.empty() ? n.CardId : n.CardName),
                    i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;
  });
  WalletNfcs sorted;
  sorted.reserve(nfcs.size());
  // Each index occurs once, so no pass is moved from twice. The keys own their names and do not
  // depend on the emptied elements.
  for (const Key& k : keys) sorted.push_back(std::move(nfcs[k.index]));
  nfcs = std::move(sorted);
}

// A null row gives a default record. Only the first user is looked at, and an empty list or a null
// first entry both mean no holder is known.
WalletNfc ToWalletNfcBo(const data::model::UserAssetKeyvane* row, const std::vector<const tovel_bo::User*>& users) {
  WalletNfc out;
  if (!row) return out;
  out.UniqueId = row->UniqueID;
  out.UserId = row->UserId;
  out.UserStatus = row->UserStatus;
  out.CardType = row->CardType;
  out.Status = row->Status.String();
  out.PreviousStatus = row->PreviousStatus;
  out.CardId = row->CardId;
  out.OrganizationType = row->OrganizationType;
  out.AccessInstanceId = row->AccessInstanceId;
  out.UserEmail = row->UserEmail.String();
  out.CardName = row->CardName.String();

  out.Bundles.reserve(row->Bundles.size());
  for (const auto& b : row->Bundles.items())
    if (b.BundleStatus != "DISABLED") out.Bundles.push_back(b);

  if (const auto& cfg = row->CardConfig) {
    out.CardConfigurationId = cfg->CardConfigurationId;
    out.CardTemplateId = cfg->CardTemplateId;
    out.SharingInstanceId = cfg->SharingInstanceId;
    out.ProvisioningCredentialId = cfg->ProvisioningCredentialId;
    out.EnvironmentId = cfg->EnvironmentId;
    out.GooglePassId = cfg->GooglePassId;
    out.GooglePassSignedUrl = cfg->GooglePassSignedUrl;
  }

  // Unlike the two times below, this one keeps a 1970 date as long as it is not the epoch itself.
  if (!IsZeroTime(row->LastActivity)) out.LastActivity = ToDateTime(row->LastActivity);
  out.ExpiredAt = Shown(row->ExpiredAt);
  out.ActivatedAt = Shown(row->ActivatedAt);

  const tovel_bo::User* user = users.empty() ? nullptr : users.front();
  bool canResume = false;
  if (user) {
    out.UserName = user->Name;
    out.UserAvatar = user->SsoPicture.empty() ? user->AvatarRelativePath : user->SsoPicture;
    out.Email = user->Email;
    // The row's own address wins; the user's only fills a gap.
    if (out.UserEmail.empty()) out.UserEmail = user->UserEmail;
    // Stays false when there is no user, so a pass without a known holder can't be resumed.
    canResume = user->UserStatus != "DEACTIVATED";
  }

  // The flags follow the stored status, before an unlinked pass shows "DISABLED".
  const bool activated = out.IsActived();
  const bool unlinked = row->UserStatus == kUnlink;
  // This is a reference, so it reads "DISABLED" once the status is rewritten below. Flags computed
  // after that point would see the masked value.
  const std::string& s = out.Status;
  out.ButtonSettings.SupportUnassigned =
      !activated && In(data::model::AllowUserUnassignedStatus, s) && !out.UserId.empty() && !unlinked;
  out.ButtonSettings.SupportSuspended = In(data::model::AllowUserSuspendStatus, s) && !unlinked;
  // A suspended pass that was never activated and has no user id can be assigned even if the list
  // lacks that status. With a user id, the list alone decides. Being unlinked does not block this
  // flag, as it does the other three.
  out.ButtonSettings.SupportAssigned =
      !activated && (In(data::model::AllowUserAssignedStatus, s) || (s == "SUSPENDED" && out.UserId.empty()));
  out.ButtonSettings.SupportResuming = In(data::model::AllowUserResuming, s) && canResume && !unlinked;

  if (unlinked) {
    // A status outside the list stays visible, but the bundles are cleared for every unlinked
    // pass.
    if (In(data::model::RewriteKeyvaneStatusForUnlink, s)) out.Status = "DISABLED";
    out.Bundles.clear();
  }
  return out;
}

}  // namespace model::bo::keyvane_bo
