// The pass table made equal to the full set the door-access application
// pushes. The run holds the pass run lock, so a push and the cloud reconcile
// (or a second push) never interleave their statements: the table has no
// unique index on unique_id, and two runs would each insert the same pass.
#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/validation_service/validation_service.h"

namespace service::keyvane_service {

namespace kbo = model::bo::keyvane_bo;
using data::model::Bundle;
using pkg::db_hook_helper::WriteOutcome;
using PassRow = data::model::UserAssetKeyvane;

namespace {

constexpr char kProvisionKind[] = "keyvane";
constexpr char kProvisionSubjectType[] = "USER";

bool ProvisionSameBundle(const Bundle& a, const Bundle& b) {
  return a.BundleId == b.BundleId && a.DeviceId == b.DeviceId && a.DeviceType == b.DeviceType &&
         a.DeviceName == b.DeviceName && a.BundleStatus == b.BundleStatus && a.Reason == b.Reason &&
         a.AccessToken == b.AccessToken && a.AccessTokenHash == b.AccessTokenHash && a.Source == b.Source;
}

// The names of the fields whose difference the equality rule warns about;
// values stay out of the log (card names are personal, tokens secret).
std::string ProvisionDifferingFields(const kbo::ProvisionKeyvane& a, const kbo::ProvisionKeyvane& b) {
  std::string out;
  auto add = [&](bool differs, std::string_view name) {
    if (!differs) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(a.UserId != b.UserId, "user_id");
  add(a.Status != b.Status, "status");
  add(a.CardName != b.CardName, "card_name");
  add(a.CardId != b.CardId, "card_id");
  add(a.CardType != b.CardType, "card_type");
  add(a.AccessInstanceId != b.AccessInstanceId, "access_instance_id");
  return out;
}

}  // namespace

bool compareBundles(const std::vector<Bundle>& a, const std::vector<Bundle>& b) {
  // Most passes carry one to three bundles: a pairwise scan beats hashing.
  // The last bundle of an id is the one that counts on either side.
  auto lastOf = [](const std::vector<Bundle>& list, size_t i) {
    for (size_t j = i + 1; j < list.size(); ++j)
      if (list[j].BundleId == list[i].BundleId) return false;
    return true;
  };
  auto find = [](const std::vector<Bundle>& list, const std::string& id) -> const Bundle* {
    for (size_t j = list.size(); j-- > 0;)
      if (list[j].BundleId == id) return &list[j];
    return nullptr;
  };
  // Fast path: the same length, the same ids in the same order, none repeated.
  if (a.size() == b.size()) {
    bool aligned = true;
    for (size_t i = 0; i < a.size() && aligned; ++i) aligned = a[i].BundleId == b[i].BundleId && lastOf(a, i);
    if (aligned) {
      for (size_t i = 0; i < a.size(); ++i)
        if (!ProvisionSameBundle(a[i], b[i])) return false;
      return true;
    }
  }
  size_t distinctA = 0, distinctB = 0;
  for (size_t i = 0; i < b.size(); ++i) distinctB += lastOf(b, i);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!lastOf(a, i)) continue;
    ++distinctA;
    const Bundle* other = find(b, a[i].BundleId);
    if (!other || !ProvisionSameBundle(a[i], *other)) return false;
  }
  return distinctA == distinctB;
}

lib::Result<bool> KeyvaneServiceImpl::ProvisionKeyvaneData(const lib::Context& ctx,
                                                           const kbo::ProvisionKeyvaneList& list) {
  called("ProvisionKeyvaneData");
  // The directory is asked before the lock: the check reads no pass row.
  const std::optional<kbo::ProvisionKeyvaneList> kept = validatePersonsForProvision(ctx, list);
  const kbo::ProvisionKeyvaneList& pushed = kept ? *kept : list;

  // What took effect, also when the run is cut off by the request's end: it
  // answers an error, yet what it committed is announced.
  pkg::db_hook_helper::Result took;
  lib::Error failed;
  {
    std::lock_guard<std::mutex> run(passRunLock);
    // Rows only marked deleted go for good first, so that a pass pushed again
    // is created anew. Counted first: an unchanged push writes nothing.
    const auto& t = o_.q.UserAssetKeyvane;
    auto marked = passes(ctx).Unscoped().Where(t.DeletedAt.IsNotNull()).Count();
    if (marked && *marked > 0) {
      auto n = passes(ctx).Unscoped().Where(t.DeletedAt.IsNotNull()).Delete();
      if (!n) marked = lib::Fail(n.error());
    }
    if (!marked) {
      l->Warnf("clear soft deleted user assets keyvane failed %v", marked.error());
      return lib::Fail(marked.error());
    }

    pkg::db_hook_helper::ProvisionFrameWork<kbo::ProvisionKeyvane> fw;
    fw.Type = kProvisionKind;
    fw.Log = l;
    fw.LogKey = [](const kbo::ProvisionKeyvane& p) {
      return p.UniqueId.empty() ? std::string() : "unique_id " + p.UniqueId;
    };
    fw.List = [this](const lib::Context& c) { return provisionList(c); };
    fw.Equal = [this](const kbo::ProvisionKeyvane& s, const kbo::ProvisionKeyvane& p) { return provisionEqual(s, p); };
    fw.Create = [this](const lib::Context& c, const kbo::ProvisionKeyvane& p) { return provisionCreate(c, p); };
    fw.Update = [this](const lib::Context& c, const kbo::ProvisionKeyvane& s, const kbo::ProvisionKeyvane& p) {
      return provisionUpdate(c, s, p);
    };
    fw.Delete = [this](const lib::Context& c, const kbo::ProvisionKeyvane& s) { return provisionDelete(c, s); };
    auto ran = fw.Provision(ctx, pushed, &took);
    if (!ran) {
      l->Warnf("execute provision failed %v", ran.error());
      failed = ran.error();
    }
  }

  const bool changed = took.Changed();
  if (changed && d_.eventPub) {
    model::bo::event_bo::DataChangedEvent e;
    e.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->Now().time_since_epoch()).count();
    lib::IgnoreError(d_.eventPub->Pub(ctx, ::event::models::kTopicDataChanged, e), "the publisher logs its failures");
  }
  if (failed) return lib::Fail(failed);
  return changed;
}

std::optional<kbo::ProvisionKeyvaneList> KeyvaneServiceImpl::validatePersonsForProvision(
    const lib::Context& ctx, const kbo::ProvisionKeyvaneList& list) {
  if (!d_.personValidator) return std::nullopt;
  std::vector<validation_service::PersonValidationRequest> requests;
  for (const auto& p : list) {
    if (p.UserId.empty()) continue;
    validation_service::PersonValidationRequest r;
    r.UserID = p.UserId;
    r.UserType = kProvisionSubjectType;
    r.CredentialType = kProvisionKind;
    r.CredentialID = p.UniqueId;
    requests.push_back(std::move(r));
  }
  if (requests.empty()) return std::nullopt;
  auto checked = d_.personValidator->ValidatePersonsForProvision(ctx, requests);
  if (!checked) {
    l->Warnf("[Keyvane Provision] Person validation service error, skipping validation and continuing: %v",
             checked.error());
    return std::nullopt;
  }
  if (checked->Failures.empty()) return std::nullopt;
  l->Warnf("[Keyvane Provision] Person validation failed for %d persons, filtering invalid items and continuing",
           checked->Failures.size());
  kbo::ProvisionKeyvaneList out;
  out.reserve(list.size());
  for (const auto& p : list) {
    if (!p.UserId.empty()) {
      auto it = checked->Found.find(p.UserId);
      if (it == checked->Found.end() || !it->second) continue;
    }
    out.push_back(p);
  }
  return out;
}

lib::Result<kbo::ProvisionKeyvaneList> KeyvaneServiceImpl::provisionList(const lib::Context& ctx) {
  // The rows as stored: the display rules of the listing (an unlinked
  // holder's pass as DISABLED, an expired one as EXPIRED, disabled bundles
  // dropped) would make them differ from an identical push, and every push
  // would rewrite them and clear their activation. Only the columns the
  // comparison reads, each row decoded once and moved from.
  static const data::query::userAssetKeyvane t;
  static const std::vector<data::query::Field> cols = {t.UniqueID, t.UserId,     t.Status,  t.CardName,        t.CardId,
                                                       t.CardType, t.CardConfig, t.Bundles, t.AccessInstanceId};
  kbo::ProvisionKeyvaneList out;
  lib::Error err = passes(ctx).Select(cols).Each(
      [&](PassRow& row) {
        kbo::ProvisionKeyvane& p = out.emplace_back();
        p.UniqueId = std::move(row.UniqueID);
        p.UserId = std::move(row.UserId);
        p.Status = std::move(row.Status);
        if (row.CardName.Data) p.CardName = std::move(*row.CardName.Data);
        p.CardId = std::move(row.CardId);
        p.CardType = std::move(row.CardType);
        if (row.CardConfig) p.CardConfig = std::move(*row.CardConfig);
        p.Bundles = std::move(row.Bundles.items());
        p.AccessInstanceId = std::move(row.AccessInstanceId);
      },
      [&](size_t rows) { out.reserve(rows); });
  if (err) {
    l->Warnf("list keyvane failed %v", err);
    return lib::Fail(err);
  }
  return out;
}

bool KeyvaneServiceImpl::provisionEqual(const kbo::ProvisionKeyvane& stored, const kbo::ProvisionKeyvane& pushed) {
  if (stored.UserId != pushed.UserId || stored.Status != pushed.Status || stored.CardName != pushed.CardName ||
      stored.CardId != pushed.CardId || stored.CardType != pushed.CardType ||
      stored.AccessInstanceId != pushed.AccessInstanceId) {
    // Ids and field names only: the passes whole carry access tokens.
    l->Warnf("provision equal!!! %v  \n %v", stored.UniqueId,
             pushed.UniqueId + " differs in " + ProvisionDifferingFields(stored, pushed));
    return false;
  }
  return stored.CardConfig == pushed.CardConfig && compareBundles(stored.Bundles, pushed.Bundles);
}

WriteOutcome KeyvaneServiceImpl::provisionCreate(const lib::Context& ctx, const kbo::ProvisionKeyvane& pushed) {
  PassRow row;
  row.UniqueID = pushed.UniqueId;
  row.CardId = pushed.CardId;
  row.Status = pushed.Status;
  row.AccessInstanceId = pushed.AccessInstanceId;
  row.CardName.Data = pushed.CardName;
  row.CardType = pushed.CardType;
  row.CardConfig = pushed.CardConfig;
  row.Bundles = data::model::Bundles(pushed.Bundles);
  row.UserId = pushed.UserId;
  // The name search reads encrypt_data: a pushed pass is found by its name.
  lib::IgnoreError(row.LoadEncryptData(), "the search index is optional");
  if (auto err = passes(ctx).Create(row)) {
    l->Warnf("create keyvane failed %v", err);
    return {false, err};
  }
  return {true, {}};
}

WriteOutcome KeyvaneServiceImpl::provisionUpdate(const lib::Context& ctx, const kbo::ProvisionKeyvane& stored,
                                                 const kbo::ProvisionKeyvane& pushed) {
  const auto& t = o_.q.UserAssetKeyvane;
  // The push carries neither activation nor expiry: both are cleared.
  std::vector<data::query::Assign> sets = {t.ActivatedAt.SetNull(),
                                           t.ExpiredAt.SetNull(),
                                           t.Status.Value(pushed.Status.String()),
                                           t.UserId.Value(pushed.UserId),
                                           t.CardId.Value(pushed.CardId),
                                           t.CardName.Value(pkg::valuer::CipherText{pushed.CardName}),
                                           t.CardType.Value(pushed.CardType),
                                           t.CardConfig.Value(pushed.CardConfig),
                                           t.Bundles.Value(data::model::Bundles(pushed.Bundles)),
                                           t.AccessInstanceId.Value(pushed.AccessInstanceId)};
  // The name search reads encrypt_data: it moves with the name.
  if (stored.CardName != pushed.CardName) {
    PassRow named;
    named.CardName.Data = pushed.CardName;
    if (!named.LoadEncryptData())
      sets.push_back(named.EncryptData ? t.EncryptData.Value(*named.EncryptData) : t.EncryptData.SetNull());
  }
  auto n = passes(ctx).Where(t.UniqueID.Eq(stored.UniqueId)).UpdateSimple(std::move(sets));
  if (!n) {
    l->Warnf("update keyvane failed %v", n.error());
    return {false, n.error()};
  }
  // A row removed meanwhile is not an update.
  return {*n > 0, {}};
}

WriteOutcome KeyvaneServiceImpl::provisionDelete(const lib::Context& ctx, const kbo::ProvisionKeyvane& stored) {
  const auto& t = o_.q.UserAssetKeyvane;
  auto n = passes(ctx).Unscoped().Where(t.UniqueID.Eq(stored.UniqueId)).Delete();
  if (!n) {
    l->Warnf("delete keyvane failed %v", n.error());
    return {false, n.error()};
  }
  return {*n > 0, {}};
}

}  // namespace service::keyvane_service
