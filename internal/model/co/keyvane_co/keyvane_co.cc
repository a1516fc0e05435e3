/*
 * Converts wallet pass records between the service layer and the API in both directions. Answers
 * are built from a common set of members, which FromKeyvane extends with provisioning data,
 * bundles and button settings, while FromTransferredKeyvane adds only the times. Incoming lists,
 * pushed or from the cloud, may hold empty entries; these are skipped, so a result can be shorter
 * than its input and positions need not match. The input is only read, and nothing here reports an
 * error.
 */
#include "internal/model/co/keyvane_co/keyvane_co.h"

namespace model::co::keyvane_co {

namespace kbo = model::bo::keyvane_bo;
namespace api = spec::models;
using lib::records::DateTime;

namespace {

// Times at or before the epoch are how rows without a real time read back.
std::optional<DateTime> PassApiTime(const DateTime& t) {
  // A time of exactly 0 is left out as well; one second after the epoch is the earliest that
  // passes.
  if (t.IsZero() || t.Unix() <= 0) return std::nullopt;
  return t;
}
std::optional<DateTime> PassApiTime(const std::optional<DateTime>& t) {
  if (!t) return std::nullopt;
  // The dereferenced value picks the overload for a plain DateTime, so this doesn't call itself.
  return PassApiTime(*t);
}

// Includes the holder's user id, which BundleFromApi leaves out in the other direction.
api::Bundle PassApiBundle(const data::model::Bundle& b) {
  api::Bundle out;
  out.BundleID = b.BundleId;
  out.DeviceID = b.DeviceId;
  out.DeviceType = b.DeviceType;
  out.DeviceName = b.DeviceName;
  out.BundleStatus = b.BundleStatus;
  out.Reason = b.Reason;
  out.AccessToken = b.AccessToken;
  out.AccessTokenHash = b.AccessTokenHash;
  out.Source = b.Source;
  out.UserID = b.UserId;
  return out;
}

// A bundle of an API record, without its holder.
data::model::Bundle BundleFromApi(const api::Bundle& b) {
  // UserId stays at its default here; a caller that wants the holder must set it afterwards, as
  // ToCloudKeyvanes does.
  data::model::Bundle s;
  s.BundleId = b.BundleID;
  s.DeviceId = b.DeviceID;
  s.DeviceType = b.DeviceType;
  s.DeviceName = b.DeviceName;
  s.BundleStatus = b.BundleStatus;
  s.Reason = b.Reason;
  s.AccessToken = b.AccessToken;
  s.AccessTokenHash = b.AccessTokenHash;
  s.Source = b.Source;
  return s;
}

// The members both answer forms of a pass copy as they are.
api::Keyvane PassApiMembers(const kbo::WalletNfc& n) {
  // A member added here appears in both the normal and the transferred answer, so one meant for a
  // single form belongs in that form's own function.
  api::Keyvane k;
  k.UniqueID = n.UniqueId;
  k.CredentialID = n.CredentialId;
  k.UserID = n.UserId;
  k.UserStatus = n.UserStatus;
  k.UserName = n.UserName;
  k.UserAvatar = n.UserAvatar;
  k.Email = n.Email;
  k.UserEmail = n.UserEmail;
  k.OrganizationType = n.OrganizationType;
  k.CardName = n.CardName;
  k.CardID = n.CardId;
  k.CardType = n.CardType;
  k.Status = n.Status;
  // An empty previous status stays unset in the answer instead of becoming an empty string.
  if (!n.PreviousStatus.empty()) k.PreviousStatus = n.PreviousStatus;
  k.CardConfigurationID = n.CardConfigurationId;
  k.CardTemplateID = n.CardTemplateId;
  return k;
}

api::Keyvane PassApiRecord(const kbo::WalletNfc& n) {
  api::Keyvane k = PassApiMembers(n);
  k.SharingInstanceID = n.SharingInstanceId;
  k.ProvisioningCredentialID = n.ProvisioningCredentialId;
  k.EnvironmentID = n.EnvironmentId;
  k.GooglePassID = n.GooglePassId;
  k.GooglePassSignedURL = n.GooglePassSignedUrl;
  // The three times go through PassApiTime, so a row without a real time shows none.
  k.ActivatedAt = PassApiTime(n.ActivatedAt);
  k.ExpiredAt = PassApiTime(n.ExpiredAt);
  k.LastActivity = PassApiTime(n.LastActivity);
  // The list is created before the loop, so a pass without bundles answers with an empty list, not
  // a missing one.
  auto& bundles = k.Bundles.emplace();
  bundles.reserve(n.Bundles.size());
  for (const auto& b : n.Bundles) bundles.emplace_back(PassApiBundle(b));
  // The settings are likewise present for each pass, whatever the four flags hold.
  auto& buttons = k.ButtonSettings.emplace();
  buttons.SupportAssigned = n.ButtonSettings.SupportAssigned;
  buttons.SupportResuming = n.ButtonSettings.SupportResuming;
  buttons.SupportSuspended = n.ButtonSettings.SupportSuspended;
  buttons.SupportUnassigned = n.ButtonSettings.SupportUnassigned;
  return k;
}

// The push carries the card configuration as flat members; they are gathered into the nested
// CardConfig here.
kbo::ProvisionKeyvane PassFromPush(const api::KeyvaneProvision& p) {
  kbo::ProvisionKeyvane out;
  out.UniqueId = p.UniqueID;
  out.UserId = p.UserID;
  out.CardId = p.CardID;
  out.CardName = p.CardName;
  out.CardType = p.CardType;
  out.Status = data::model::KeyvaneStatus(p.Status);
  out.AccessInstanceId = p.AccessInstanceID;
  out.CardConfig.CardConfigurationId = p.CardConfigurationID;
  out.CardConfig.CardTemplateId = p.CardTemplateID;
  out.CardConfig.SharingInstanceId = p.SharingInstanceID;
  out.CardConfig.ProvisioningCredentialId = p.ProvisioningCredentialID;
  out.CardConfig.EnvironmentId = p.EnvironmentID;
  out.CardConfig.GooglePassId = p.GooglePassID;
  out.CardConfig.GooglePassSignedUrl = p.GooglePassSignedURL;
  // A missing bundle list and an empty one both end as an empty list, so the result can't tell
  // them apart.
  if (p.Bundles) {
    out.Bundles.reserve(p.Bundles->size());
    for (const auto& b : *p.Bundles) {
      // The pushed holder of a device is not kept.
      if (b) out.Bundles.push_back(BundleFromApi(*b));
    }
  }
  return out;
}

// Operator and Target are created only when the log has them, so a missing part stays missing.
api::WalletNfcLog PassApiLog(const kbo::WalletNfcLog& l) {
  api::WalletNfcLog out;
  out.WalletNfcID = l.WalletNfcId;
  if (l.Operator) {
    auto& o = out.Operator.emplace();
    o.Action = l.Operator->Action;
    // An operation without a time gets the zero date-time, as the member is always assigned.
    o.Time = l.Operator->Time.value_or(DateTime());
    o.UserID = l.Operator->UserId;
    o.UserName = l.Operator->UserName;
    o.UserAvatar = l.Operator->UserAvatar;
  }
  if (l.Target) {
    auto& t = out.Target.emplace();
    t.UserID = l.Target->UserId;
    t.UserName = l.Target->UserName;
    t.CardName = l.Target->CardName;
    // Type 0 is left out; another number goes out as decimal text, so 3 becomes "3".
    if (l.Target->BundleDeviceType != 0) t.BundleDeviceType = std::to_string(l.Target->BundleDeviceType);
  }
  return out;
}

}  // namespace

api::KeyvaneList FromKeyvane(const kbo::WalletNfcs& nfcs) {
  api::KeyvaneList out;
  out.reserve(nfcs.size());
  // One entry per pass, in order, and none of them empty.
  for (const auto& n : nfcs) out.emplace_back(PassApiRecord(n));
  return out;
}

api::KeyvaneSetting FromKeyvaneSetting(const kbo::WalletNfcSetting& s) {
  api::KeyvaneSetting out;
  out.AccessInstanceID = s.AccessInstanceId;
  out.AgreedTerms = s.AgreedTerms;
  out.AssignableCards = s.AssignableCards;
  out.ExpressMode = s.ExpressMode;
  out.OrganizationType = s.OrganizationType;
  out.ServiceOwner = s.ServiceOwner;
  out.ExpiringSoonTime = s.ExpiringSoonTime;
  out.ExpiredPassCount = s.ExpiredPassCount;
  out.ExpiringPassCount = s.ExpiringPassCount;
  return out;
}

kbo::ProvisionKeyvaneList FromProvsionRequest(const std::vector<std::optional<api::KeyvaneProvision>>& list) {
  kbo::ProvisionKeyvaneList out;
  // Reserves for the full list, an upper bound, since empty entries are dropped below.
  out.reserve(list.size());
  for (const auto& p : list)
    if (p) out.push_back(PassFromPush(*p));
  return out;
}

std::vector<std::optional<api::WalletNfcLog>> FromWalletNfcLogs(const std::vector<std::optional<kbo::WalletNfcLog>>& logs) {
  std::vector<std::optional<api::WalletNfcLog>> out;
  out.reserve(logs.size());
  // Empty logs are dropped, so each entry of the result holds a value even though its type allows
  // none.
  for (const auto& l : logs)
    if (l) out.emplace_back(PassApiLog(*l));
  return out;
}

std::vector<std::optional<api::WalletNfcLog>> FromWalletNfcLogs(const std::vector<kbo::WalletNfcLog>& logs) {
  std::vector<std::optional<api::WalletNfcLog>> out;
  out.reserve(logs.size());
  // These logs can't be empty, so the result has the same length as the input.
  for (const auto& l : logs) out.emplace_back(PassApiLog(l));
  return out;
}

api::KeyvaneList FromTransferredKeyvane(const kbo::WalletNfcs& nfcs) {
  api::KeyvaneList out;
  out.reserve(nfcs.size());
  for (const auto& n : nfcs) {
    api::Keyvane k = PassApiMembers(n);
    // The times are copied without PassApiTime, so an epoch time that FromKeyvane would leave out
    // is passed on here. Bundles and button settings are not filled in.
    k.ActivatedAt = n.ActivatedAt;
    k.ExpiredAt = n.ExpiredAt;
    k.LastActivity = n.LastActivity;
    out.emplace_back(std::move(k));
  }
  return out;
}

std::vector<model::bo::identity_cloud_bo::CloudKeyvane> ToCloudKeyvanes(
    const std::vector<std::optional<api::CloudKeyvane>>& list) {
  std::vector<model::bo::identity_cloud_bo::CloudKeyvane> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item) continue;
    const auto& c = *item;
    // The record is added first and filled in place; the reference holds because out doesn't grow
    // again until the next round.
    auto& r = out.emplace_back();
    r.ActivatedAt = c.ActivatedAt;
    r.ExpiredAt = c.ExpiredAt;
    r.UniqueId = c.UniqueID;
    r.CardId = c.CardID;
    r.CardName = c.CardName;
    r.CardType = c.CardType;
    r.UserId = c.UserID;
    r.UserEmail = c.UserEmail;
    r.Status = c.Status;
    r.UserStatus = c.UserStatus;
    if (c.PreviousStatus) r.PreviousStatus = *c.PreviousStatus;
    // Without a configuration the record's CardConfig stays unset, which differs from one whose
    // members are empty.
    if (const auto& cfg = c.CardConfig) {
      auto& to = r.CardConfig.emplace();
      to.CardConfigurationId = cfg->CardConfigurationID;
      to.CardTemplateId = cfg->CardTemplateID;
      to.SharingInstanceId = cfg->SharingInstanceID;
      to.ProvisioningCredentialId = cfg->ProvisioningCredentialID;
      to.EnvironmentId = cfg->EnvironmentID;
      to.GooglePassId = cfg->GooglePassID;
      to.GooglePassSignedUrl = cfg->GooglePassSignedURL;
    }
    if (c.Bundles) {
      r.Bundles.reserve(c.Bundles->size());
      for (const auto& b : *c.Bundles) {
        if (!b) continue;
        r.Bundles.push_back(BundleFromApi(*b));
        // The holder is put back after the shared conversion, because cloud bundles keep it while
        // pushed ones don't.
        r.Bundles.back().UserId = b->UserID;
      }
    }
  }
  return out;
}

}  // namespace model::co::keyvane_co
