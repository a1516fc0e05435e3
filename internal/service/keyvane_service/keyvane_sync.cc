// The pass table kept in step with the wallet-pass cloud: the reconcile of a
// cloud list (full or incremental), its entry points, the first fill at
// enrolment and the start-up hash fill. Every run holds the pass run lock:
// the table has no unique index on unique_id, so overlapping runs would each
// insert the same new pass.
#include <chrono>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "lib/records/json.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace icbo = model::bo::identity_cloud_bo;
namespace kbo = model::bo::keyvane_bo;
using PassRow = data::model::UserAssetKeyvane;
using data::model::Bundle;

namespace {

// Names the settings entry whose salt goes into the token hashes. The reconcile, the first fill
// and the start-up fill must read the same one, or one token would get different hashes.
constexpr char kSyncSaltKind[] = "common";
constexpr char kSyncReasonUpdate[] = "access_apple_pass_update";
constexpr char kSyncReasonAssigned[] = "access_apple_pass_assigned";
constexpr char kSyncReasonUnassigned[] = "access_apple_pass_unassigned";
// Event type posted through the device service once a run has changed the table.
constexpr char kSyncAssetsEvent[] = "event:keyvane:update";

dq::Timestamp SyncUnix(int64_t s) { return dq::Timestamp(std::chrono::seconds(s)); }

// Drops the fraction, so a stored time of 100.9 s equals a cloud value of 100 and does not cause
// an update on each run.
int64_t SyncSeconds(const dq::Timestamp& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A stored null changes to the cloud's value (0 too: 1970); otherwise only a
// cloud value that is set and differs counts.
bool SyncTimeChanged(const std::optional<dq::Timestamp>& stored, int64_t cloud) {
  // A null filled with 0 settles: the next run compares 0 with 0 and reports nothing. A stored
  // 1800000000 against a cloud 0 also gives false, so a cloud pass without a date cannot wipe a
  // stored one.
  if (!stored) return true;
  return cloud != 0 && cloud != SyncSeconds(*stored);
}

// The configuration as logged: the signed URL is a credential and stays out.
std::string SyncCardConfigLog(const std::optional<data::model::CardConfig>& c) {
  lib::records::JsonWriter w;
  // A missing configuration is logged as null, which keeps it apart from one whose fields are
  // empty.
  if (!c) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("card_configuration_id");
    w.String(c->CardConfigurationId);
    w.Key("card_template_id");
    w.String(c->CardTemplateId);
    w.Key("sharing_instance_id");
    w.String(c->SharingInstanceId);
    w.Key("provisioning_credential_id");
    w.String(c->ProvisioningCredentialId);
    w.Key("environment_id");
    w.String(c->EnvironmentId);
    w.Key("google_pass_id");
    w.String(c->GooglePassId);
    w.EndObject();
  }
  // If the writer fails, the log line gets an empty string; logging does not stop the run.
  auto s = w.Finish();
  return s ? *s : std::string();
}

// Bundles as logged: neither the token nor its hash (a reader finds the pass by it).
std::string SyncBundlesLog(const std::vector<Bundle>& bundles) {
  lib::records::JsonWriter w;
  w.BeginArray();
  for (const auto& b : bundles) {
    w.BeginObject();
    w.Key("bundle_id");
    w.String(b.BundleId);
    w.Key("device_id");
    w.String(b.DeviceId);
    w.Key("device_type");
    w.Int(b.DeviceType);
    w.Key("device_name");
    w.String(b.DeviceName);
    w.Key("bundle_status");
    w.String(b.BundleStatus);
    if (!b.Reason.empty()) {
      w.Key("reason");
      w.String(b.Reason);
    }
    w.Key("source");
    w.String(b.Source);
    w.Key("user_id");
    w.String(b.UserId);
    w.EndObject();
  }
  w.EndArray();
  auto s = w.Finish();
  return s ? *s : std::string();
}

}  // namespace

// ---- the hash rule and the comparison copies

namespace {

// Fills the empty hashes of the bundles that decrypt; true when one got a hash.
bool SyncFillHashes(std::vector<Bundle>& bundles, const std::string& salt, const wrapper::prop::Props* props) {
  bool filled = false;
  for (auto& b : bundles) {
    // An existing hash is kept as it is, so a changed salt does not renew hashes already stored.
    if (!b.AccessTokenHash.empty()) continue;
    auto token = identity_cloud_service::DecryptByAes(b.AccessToken, props);
    // A token that cannot be decrypted keeps its empty hash and is tried again by a later run.
    if (!token) continue;
    // The salt follows the plain token: token "T1" with salt "SaLtY" hashes "T1SaLtY". The order
    // is part of the stored format, because a lookup has to build the same text.
    b.AccessTokenHash = pkg::helper::Sha256(*token + salt);
    filled = true;
  }
  return filled;
}

// Every member, the token decrypted (empty when it does not decrypt), so a
// token the cloud re-encrypted compares equal.
data::model::Bundles SyncComparisonCopy(const std::vector<Bundle>& bundles, const wrapper::prop::Props* props) {
  // Works on a copy, so the caller's bundles keep their encrypted tokens. The result holds plain
  // tokens and serves for comparing and for the filtered log line; it must not be stored.
  std::vector<Bundle> out = bundles;
  for (auto& b : out) {
    auto token = identity_cloud_service::DecryptByAes(b.AccessToken, props);
    b.AccessToken = token ? std::move(*token) : std::string();
  }
  return data::model::Bundles(std::move(out));
}

}  // namespace

// ---- the reconcile

lib::Error KeyvaneServiceImpl::HandleKeyvaneUpdate(const lib::Context& ctx, std::vector<icbo::CloudKeyvane> cards,
                                                   bool full) {
  // Held to the end of the run, events included. The mutex is not recursive, so a caller must not
  // hold it already.
  std::lock_guard<std::mutex> run(passRunLock);
  const wrapper::prop::Props* props = o_.props.get();

  // Salt and instance id are read before the first write, so a failure of either leaves the table
  // as it was.
  auto config = d_.radidiConfigService->GetUserAssetConfig(ctx, kSyncSaltKind);
  if (!config) {
    l->Warnf("GetUserAssetConfig failed:%v", config.error());
    return config.error();
  }
  const std::string salt = config->Salt.Data.value_or("");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return instance.err;
  }
  // Without an instance id the run ends as a success and touches no row, even when the list is
  // full.
  if (instance.value.empty()) return {};

  std::unordered_map<std::string, size_t> cloud;
  cloud.reserve(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    // Hashes go in before the comparison, because the comparison copies carry the hash as well. A
    // cloud bundle without one would otherwise differ from its stored twin on each run.
    SyncFillHashes(cards[i].Bundles, salt, props);
    // The last card of an id wins: for p1, p2, p1 the index holds p1 at 2 and p2 at 1.
    cloud[cards[i].UniqueId] = i;
  }

  // The snapshot is taken before the inserts, so passes created below are neither compared nor
  // listed as gone in this run.
  auto listed = passes(ctx).Find();
  if (!listed) {
    l->Warnf("ListAll failed:%v", listed.error());
    return listed.error();
  }
  // Refers into listed, which is moved to the audit step near the end; do not use it after that.
  const std::vector<PassRow>& stored = *listed;
  std::unordered_set<std::string> storedIds;
  storedIds.reserve(stored.size());
  for (const auto& row : stored) storedIds.insert(row.UniqueID);

  const auto& t = o_.q.UserAssetKeyvane;
  bool changed = false;

  // Creation: a unique id repeated in the list is inserted once, as the
  // index holds it.
  std::unordered_set<std::string> created;
  for (const auto& card : cards) {
    if (storedIds.contains(card.UniqueId) || !created.insert(card.UniqueId).second) continue;
    // Takes the card through the index and not the loop variable: with p1 INACTIVE followed by p1
    // ACTIVE, the row is created at the first one but with the values of the second.
    PassRow row = cards[cloud[card.UniqueId]].ToDBModel(instance.value);
    if (auto err = passes(ctx).Create(row)) {
      l->Warnf("Create keyvane fail: %v", err);
      // One failed insert does not stop the others. The pass stays absent from the table, so the
      // next list that holds it tries again.
      continue;
    }
    changed = true;
  }

  kbo::WalletNfcs removed;
  // Only a full list shows that a pass is gone; an incremental one simply leaves out what it does
  // not report. An empty full list makes every stored pass count as gone.
  if (full) {
    std::vector<std::string> gone;
    for (const auto& row : stored)
      if (!cloud.contains(row.UniqueID)) gone.push_back(row.UniqueID);
    if (!gone.empty()) {
      l->Infof("remove card %v by cloud", gone);
      // Read before the delete, since the delete events need the records and the rows are gone
      // afterwards. If this read fails, the rows are still deleted but no delete events go out.
      auto records = ListKeyvaneByIds(ctx, gone);
      if (!records) l->Warnf("ListKeyvaneByIds failed:%v", records.error());
      auto n = passes(ctx).Unscoped().Where(t.UniqueID.In(gone)).Delete();
      if (!n) {
        l->Warnf("DeleteByIds failed:%v", n.error());
      } else {
        // Handed over only once the delete succeeded, so a failed delete announces nothing.
        if (records) removed = std::move(*records);
        changed = true;
      }
    }
  }

  std::vector<std::string> changedIds;
  for (const auto& row : stored) {
    auto at = cloud.find(row.UniqueID);
    // Not in the list: either an incremental run that does not mention the pass, or a row the full
    // run has just treated as gone.
    if (at == cloud.end()) continue;
    const icbo::CloudKeyvane& card = cards[at->second];
    std::vector<dq::Assign> sets;
    // Kept apart from sets because a column may be written without being worth announcing.
    bool passChanged = false;

    if (SyncTimeChanged(row.ExpiredAt, card.ExpiredAt)) {
      sets.push_back(t.ExpiredAt.Value(SyncUnix(card.ExpiredAt)));
      passChanged = true;
    }
    if (SyncTimeChanged(row.ActivatedAt, card.ActivatedAt)) {
      sets.push_back(t.ActivatedAt.Value(SyncUnix(card.ActivatedAt)));
      passChanged = true;
    }
    // A cloud card without a configuration leaves the stored one in place; a stored null against a
    // cloud configuration counts as changed.
    const bool configChanged = card.CardConfig && !(row.CardConfig && *row.CardConfig == *card.CardConfig);
    if (configChanged) {
      l->Infof("CardConfig changed old:%v new:%v", SyncCardConfigLog(row.CardConfig),
               SyncCardConfigLog(card.CardConfig));
      sets.push_back(t.CardConfig.Value(*card.CardConfig));
      passChanged = true;
    }
    const bool userChanged = row.UserId != card.UserId;
    if (userChanged) {
      l->Infof("userId change: old: %v, new: %v", row.UserId, card.UserId);
      sets.push_back(t.UserId.Value(card.UserId));
      passChanged = true;
    }
    if (row.UserStatus != card.UserStatus) {
      l->Infof("userStatus change: old: %v, new: %v", row.UserStatus, card.UserStatus);
      sets.push_back(t.UserStatus.Value(card.UserStatus));
      passChanged = true;
    }
    const bool statusChanged = row.Status.String() != card.Status;
    if (statusChanged) {
      sets.push_back(t.Status.Value(card.Status));
      passChanged = true;
    }
    // Written without setting passChanged, so a new previous status alone is stored silently.
    if (row.PreviousStatus != card.PreviousStatus) sets.push_back(t.PreviousStatus.Value(card.PreviousStatus));
    // Compared in plain form because the same token may arrive under a new ciphertext. The log
    // line below also takes these copies, and its writer leaves out token and hash.
    auto cloudCopy = SyncComparisonCopy(card.Bundles, props);
    auto storedCopy = SyncComparisonCopy(row.Bundles.items(), props);
    const bool bundlesChanged = !storedCopy.Equal(cloudCopy);
    if (bundlesChanged) {
      l->Infof("Bundles change old:%v new:%v", SyncBundlesLog(storedCopy.items()), SyncBundlesLog(cloudCopy.items()));
      // Stores the cloud's own bundles, with encrypted tokens and the hashes filled above, and not
      // the decrypted copy.
      sets.push_back(t.Bundles.Value(data::model::Bundles(card.Bundles)));
      passChanged = true;
    }
    if (sets.empty()) continue;
    // The differences of a pass go out in one UPDATE, so they are stored together or not at all.
    auto n = passes(ctx).Where(t.UniqueID.Eq(card.UniqueId)).UpdateSimple(std::move(sets));
    if (!n) {
      // Nothing was written, so nothing is announced.
      l->Warnf("DailyRefresh failed:%v", n.error());
      continue;
    }
    // Reached with only the previous status written: no notices, no event, and the run is not
    // marked as changed for it.
    if (!passChanged) continue;

    if (statusChanged) {
      l->Infof("Wallet Nfc card status change from:%v to:%v", row.Status.String(), card.Status);
      notifyIdentityUserCredentialUpdated(kSyncReasonUpdate, {row.UserId});
    }
    // The holder lost the pass, for instance u1 to empty. The scope is taken from the stored
    // holder, since the card no longer names one. The opposite case, empty to u1, is announced for
    // the card's user.
    if (userChanged && !row.UserId.empty() && card.UserId.empty()) {
      lib::IgnoreError(removeApplePassAssignment(row.UserId), "the removal logs its own failure");
      notifyIdentityUserCredentialUpdated(kSyncReasonUnassigned, {row.UserId});
    }
    if (userChanged && row.UserId.empty() && !card.UserId.empty())
      notifyIdentityUserCredentialUpdated(kSyncReasonAssigned, {card.UserId});
    // Addressed to the holder stored before this run; a pass that had none sends no notice here.
    if (configChanged && !row.UserId.empty()) notifyIdentityUserCredentialUpdated(kSyncReasonUpdate, {row.UserId});
    if (bundlesChanged && !row.UserId.empty()) notifyIdentityUserCredentialUpdated(kSyncReasonUpdate, {row.UserId});
    changedIds.push_back(card.UniqueId);
    changed = true;
  }

  if (changed) {
    // Queued with a fresh context, so the post neither delays this run nor ends with the caller's
    // context.
    if (d_.deviceService)
      queue([this] {
        if (auto err = d_.deviceService->PostUserRadidiEvent(lib::Context(), kSyncAssetsEvent, std::nullopt))
          l->Warnf("PostUserRadidiEvent failed:%v", err);
      });
    notifyDeviceKeyvaneChange(ctx);
  }
  // The audit step owns both lists from here on.
  auto lists = std::make_shared<std::pair<std::vector<PassRow>, std::vector<icbo::CloudKeyvane>>>(
      std::move(*listed), std::move(cards));
  // The shared pointer lets the queued task keep both lists without copying them, and the detached
  // context outlives the caller's. The first list is the snapshot from before the run, so the
  // audit can compare old with new.
  queue([this, lists, full, c = ctx.Detach()] { recordKeyvaneUpdate(c, lists->first, lists->second, full); });

  if (!changedIds.empty()) {
    // Read again after the updates, so the events carry the new values.
    auto records = ListKeyvaneByIds(ctx, changedIds);
    if (!records) l->Warnf("ListKeyvaneByIds failed:%v", records.error());
    if (records && d_.eventPub)
      for (const auto& r : *records) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_update", r), "logged by Pub");
  }
  // These come from the records read before the delete and do not depend on changedIds.
  if (d_.eventPub)
    for (const auto& r : removed) lib::IgnoreError(d_.eventPub->Pub(ctx, "keyvane_delete", r), "logged by Pub");
  return {};
}

// ---- entry points

lib::Error KeyvaneServiceImpl::IncrementalKeyvaneUpdate(const lib::Context& ctx,
                                                        const std::vector<icbo::CloudKeyvane>& cards) {
  called("IncrementalKeyvaneUpdate");
  // The list is passed by value because the reconcile fills hashes into it and moves it away; the
  // caller's list stays unchanged. With false, passes missing from it are kept.
  return HandleKeyvaneUpdate(ctx, cards, false);
}

lib::Error KeyvaneServiceImpl::handleWalletNfcNewDayUpdateStatus(const lib::Context& ctx) {
  called("handleWalletNfcNewDayUpdateStatus");
  // Both checks come before the fetch, so a skipped or unsupported system sends no cloud request.
  if (skipCloudKeyvaneSync("handleWalletNfcNewDayUpdateStatus") || !SupportKeyvane()) return {};
  auto list = fetchCloudPassList(ctx);
  if (!list) return list.error();
  if (!*list) return {};
  // The list may be passed as full because it is the complete fetch. A failed fetch has to return
  // above, as an empty list here would delete the stored passes.
  return HandleKeyvaneUpdate(ctx, std::move((*list)->cards), true);
}

lib::Result<std::optional<KeyvaneServiceImpl::CloudPassList>> KeyvaneServiceImpl::fetchCloudPassList(
    const lib::Context& ctx) {
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return lib::Fail(instance.err);
  }
  // No value means there is no instance id, which is different from an empty list: callers stop on
  // the first, while a full run reads the second as every pass removed.
  if (instance.value.empty()) return std::optional<CloudPassList>();
  auto cards = d_.identityCloudService->FetchAllCards(ctx);
  if (!cards) {
    l->Warnf("FetchAllCards failed:%v", cards.error());
    return lib::Fail(cards.error());
  }
  return std::optional<CloudPassList>(CloudPassList{std::move(instance.value), std::move(*cards)});
}

// Has no caller to report to and so makes its own context and drops the result.
void KeyvaneServiceImpl::UpdateKeyvane() {
  called("UpdateKeyvane");
  lib::IgnoreError(handleWalletNfcNewDayUpdateStatus(lib::Context()), "the update logs its own failures");
}

lib::Error KeyvaneServiceImpl::InitCardByCloud(const lib::Context& ctx) {
  called("InitCardByCloud");
  // Taken here because this path writes the table itself. The daily path leaves locking to
  // HandleKeyvaneUpdate, since one thread cannot lock this mutex twice.
  std::lock_guard<std::mutex> run(passRunLock);
  auto list = fetchCloudPassList(ctx);
  if (!list) return list.error();
  if (!*list) return {};
  const std::string& instance = (*list)->instance;
  auto& cards = (*list)->cards;
  // Adopted passes are found by a reader's hash lookup at once, not after the
  // next full run.
  auto config = d_.radidiConfigService->GetUserAssetConfig(ctx, kSyncSaltKind);
  if (!config) {
    l->Warnf("GetUserAssetConfig failed:%v", config.error());
    return config.error();
  }
  for (auto& card : cards) SyncFillHashes(card.Bundles, config->Salt.Data.value_or(""), o_.props.get());

  // One transaction for the whole list: a failed insert leaves none of it stored, unlike the
  // reconcile, which skips the failed pass and goes on.
  auto err = o_.q.TransactionWithContext(ctx, [&](dq::Query& tx) -> lib::Error {
    auto& t = tx.UserAssetKeyvane;
    // A repeated init or a second adoption adds only what is not stored.
    auto ids = t.WithContext(ctx).Pluck(t.UniqueID);
    if (!ids) return ids.error();
    std::unordered_set<std::string> have(ids->begin(), ids->end());
    for (const auto& card : cards) {
      // The insert both tests and marks the id, so a repeat within the list is dropped too. Here
      // the first card of an id wins, whereas the reconcile takes the last.
      if (!have.insert(card.UniqueId).second) continue;
      PassRow row = card.ToDBModel(instance);
      if (auto e = t.WithContext(ctx).Create(row)) {
        l->Warnf("Create keyvane fail: %v", e);
        return e;
      }
    }
    return {};
  });
  if (err) {
    l->Warnf("Create keyvane cards fail: %v", err);
    return err;
  }
  return {};
}

lib::Error KeyvaneServiceImpl::FillKeyvaneHash(const lib::Context& ctx) {
  called("FillKeyvaneHash");
  std::lock_guard<std::mutex> run(passRunLock);
  auto rows = passes(ctx).Find();
  if (!rows) {
    l->Warnf("ListKeyvane failed:%v", rows.error());
    return rows.error();
  }
  // With no passes there is nothing to hash, and the settings are not read.
  if (rows->empty()) return {};
  auto config = d_.radidiConfigService->GetUserAssetConfig(ctx, kSyncSaltKind);
  if (!config) {
    l->Warnf("GetUserAssetConfig failed:%v", config.error());
    return config.error();
  }
  const auto& t = o_.q.UserAssetKeyvane;
  for (auto& row : *rows) {
    // Changes the bundles inside the row and skips the write when no hash was added, so later
    // starts leave complete rows alone.
    if (!SyncFillHashes(row.Bundles.items(), config->Salt.Data.value_or(""), o_.props.get())) continue;
    auto n = passes(ctx).Where(t.UniqueID.Eq(row.UniqueID)).UpdateSimple({t.Bundles.Value(row.Bundles)});
    lib::IgnoreError(n ? lib::Error() : n.error(), "the next start fills what is still missing");
  }
  return {};
}

}  // namespace service::keyvane_service
