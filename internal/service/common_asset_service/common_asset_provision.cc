// Full-set provisioning of PIN codes, licence plates and QR codes: the
// stored assignments of one kind brought in line with the list a peer pushed.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/data/cfgs/local_configs.h"
#include "internal/event/models/topic.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/helper/key_lock.h"
#include "internal/service/common_asset_service/common_asset_service_impl.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"
#include "internal/service/validation_service/validation_service.h"
#include "lib/ascii.h"
#include "lib/utils/utils.h"

namespace service::common_asset_service {
namespace {

// The scope names are used both to grant and to remove, so a changed value would leave scopes
// granted under the old name in place.
constexpr char kScopeLicensePlate[] = "access:license-plate";
constexpr char kScopePinCode[] = "access:pin-code";
// Key of the local flag that keptForLocalUser reads; a missing flag counts as false.
constexpr char kPavixSetup[] = "pavix-setup";

// One push of a kind at a time in the process: two at once would each find
// the same credential free and assign it twice.
std::mutex& provisionMutexOf(const std::string& kind) {
  // Function-local statics are initialised once, even with concurrent first calls. A kind other
  // than licence or PIN code gets the QR code mutex, so a new kind would share it until it has its
  // own.
  static std::mutex license, pinCode, qrCode;
  if (kind == kKindLicense) return license;
  if (kind == kKindPinCode) return pinCode;
  return qrCode;
}

using pkg::db_hook_helper::WriteOutcome;

// Whether a holder type is the lower-case type, in any case: compared in
// place, as every stored row is asked.
bool isTypeFolded(std::string_view type, std::string_view lower) {
  if (type.size() != lower.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    // Folds ASCII letters of the stored type only; the second argument must already be lower case.
    // "User" against "user" folds U to u and matches, while "USER" against "USER" fails on the
    // first letter.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace

// Runs under the kind's mutex from validation to the event, and hands the framework callbacks for
// listing, creating, updating and deleting. The return value tells whether anything was changed.
lib::Result<bool> CommonRadidIerviceImpl::ProvisionLicenseData(const lib::Context& ctx, const CommonAssets& licenses) {
  std::lock_guard<std::mutex> lock(provisionMutexOf(kKindLicense));
  const std::optional<CommonAssets> kept = validatePersonsForProvision(ctx, licenses, kKindLicense);
  // A reference, so the pushed list is not copied when validation dropped nothing. It may point
  // into kept, which therefore has to live until provision returns.
  const CommonAssets& items = kept ? *kept : licenses;
  auto common = userAssetConfigService_->GetUserAssetConfig(ctx, "common");
  if (!common) return lib::Fail(common.error());
  // Read once for the whole push and captured by value below, so the plates kept in one run are
  // all refreshed with the same salt. A failed read ends the push before any assignment is
  // touched.
  const std::string salt = common->Salt.String();

  pkg::db_hook_helper::ProvisionFrameWork<CommonAsset> fw;
  fw.Type = kKindLicense;
  fw.Log = lib::log::NewForSubModule("service/common_asset/provision_license");
  fw.List = [this](const lib::Context& c) { return getCommonAssetList(c, kKindLicense); };
  // The stored item is passed along so that its former holder can lose the scope when the plate
  // moves to someone else; a creation passes null instead.
  fw.Update = [this](const lib::Context& c, const CommonAsset& old, const CommonAsset& pushed) {
    return createOrUpdateLicense(c, &old, pushed, assignMode::kUpdate);
  };
  fw.Create = [this](const lib::Context& c, const CommonAsset& pushed) {
    return createOrUpdateLicense(c, nullptr, pushed, assignMode::kCreate);
  };
  fw.Delete = [this, salt](const lib::Context& c, const CommonAsset& item) { return deleteLicense(c, item, salt); };
  return provision(ctx, items, std::move(fw));
}

// Works as the plate push does, with two steps in front: leftover soft-deleted rows of the kind
// are removed, and holder types are corrected against the directory. The correction has to come
// before the comparison, or the peer's types would be compared with the stored ones.
lib::Result<bool> CommonRadidIerviceImpl::ProvisionPinCodeData(const lib::Context& ctx, const CommonAssets& pinCodes) {
  std::lock_guard<std::mutex> lock(provisionMutexOf(kKindPinCode));
  std::optional<CommonAssets> kept = validatePersonsForProvision(ctx, pinCodes, kKindPinCode);
  // A pointer rather than a reference, because it is re-pointed below if types have to be changed.
  const CommonAssets* items = kept ? &*kept : &pinCodes;

  const auto& ua = q_.UserAsset;
  // Unscoped makes this a real delete of rows already marked deleted. A failure is only logged, as
  // the create and update paths also remove a soft-deleted row that has the pushed unique id.
  if (auto n = ua.WithContext(ctx).Unscoped().Where(ua.Type.Eq(kKindPinCode), ua.DeletedAt.IsNotNull()).Delete(); !n)
    l_->Warnf("clear soft deleted user asset failed %v", n.error());

  // Holders the directory knows are users, whatever type the peer gave.
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> asked;  // views into the pushed list, which outlives them
  asked.reserve(items->size());
  // Collects each holder id once, in pushed order: u1, u1, empty, v1 gives u1, v1.
  for (const auto& item : *items)
    if (!item.UserID.empty() && asked.insert(item.UserID).second) ids.push_back(item.UserID);
  std::unordered_set<std::string> known;
  // In batches, as the person validator asks: one unbounded call would break
  // on the message cap of the directory's transport.
  for (size_t i = 0; i < ids.size(); i += validation_service::kValidationBatchSize) {
    // The ids are asked once: each batch takes its own.
    std::vector<std::string> batch(
        std::make_move_iterator(ids.begin() + i),
        std::make_move_iterator(ids.begin() + std::min(ids.size(), i + validation_service::kValidationBatchSize)));
    // A failed batch ends the push before the framework runs: going on with a partial answer would
    // leave some known users with the type the peer gave. The ids were moved into the batch, so
    // the ids vector must not be read again.
    auto users = userService_->ListUserInfos(ctx, batch);
    if (!users) return lib::Fail(users.error());
    for (const auto& u : *users)
      if (u) known.insert(u->UserId);
  }
  // The pushed list is copied only when a type changes.
  auto retyped = [&](const CommonAsset& item) { return item.UserType != "USER" && known.contains(item.UserID); };
  // With u1 known, a pushed "u1/VISITOR" or "u1/user" becomes "u1/USER"; an unknown v1 keeps its
  // type. If no item needs this, the list in use stays as it is.
  if (std::any_of(items->begin(), items->end(), retyped)) {
    // If validation already made a filtered copy, that one is edited; copying pinCodes over it
    // would bring the rejected items back.
    if (!kept) kept = pinCodes;
    for (auto& item : *kept)
      if (known.contains(item.UserID)) item.UserType = "USER";
    items = &*kept;
  }

  pkg::db_hook_helper::ProvisionFrameWork<CommonAsset> fw;
  fw.Type = kKindPinCode;
  fw.Log = lib::log::NewForSubModule("service/common_asset/provision_pin_code");
  fw.List = [this](const lib::Context& c) { return getCommonAssetList(c, kKindPinCode); };
  fw.Update = [this](const lib::Context& c, const CommonAsset& old, const CommonAsset& pushed) {
    return createOrUpdatePinCode(c, &old, pushed, assignMode::kUpdate);
  };
  fw.Create = [this](const lib::Context& c, const CommonAsset& pushed) {
    return createOrUpdatePinCode(c, nullptr, pushed, assignMode::kCreate);
  };
  fw.Delete = [this](const lib::Context& c, const CommonAsset& item) { return deletePinCode(c, item); };
  return provision(ctx, *items, std::move(fw));
}

lib::Result<bool> CommonRadidIerviceImpl::ProvisionQrCodeData(const lib::Context& ctx, const CommonAssets& qrCodes) {
  std::lock_guard<std::mutex> lock(provisionMutexOf(kKindQrCode));
  const std::optional<CommonAssets> kept = validatePersonsForProvision(ctx, qrCodes, kKindQrCode);
  const CommonAssets& items = kept ? *kept : qrCodes;
  pkg::db_hook_helper::ProvisionFrameWork<CommonAsset> fw;
  fw.Type = kKindQrCode;
  fw.Log = lib::log::NewForSubModule("service/common_asset/provision_qrcode");
  fw.List = [this](const lib::Context& c) { return getCommonAssetList(c, kKindQrCode); };
  // The stored item is not needed: QR codes carry no scope, so a former holder has nothing to
  // lose.
  fw.Update = [this](const lib::Context& c, const CommonAsset&, const CommonAsset& pushed) {
    return createOrUpdateQrCode(c, pushed, assignMode::kUpdate);
  };
  fw.Create = [this](const lib::Context& c, const CommonAsset& pushed) {
    return createOrUpdateQrCode(c, pushed, assignMode::kCreate);
  };
  fw.Delete = [this](const lib::Context& c, const CommonAsset& item) { return deleteQrCode(c, item); };
  return provision(ctx, items, std::move(fw));
}

// The common end of the three pushes: adds the comparison and the log key, runs the framework,
// announces a change and reports it. It takes the framework by value because it completes it.
lib::Result<bool> CommonRadidIerviceImpl::provision(const lib::Context& ctx, const CommonAssets& items,
                                                    pkg::db_hook_helper::ProvisionFrameWork<CommonAsset> fw) {
  fw.Equal = [](const CommonAsset& stored, const CommonAsset& pushed) { return stored.Equal(pushed); };
  fw.LogKey = [](const CommonAsset& a) { return a.UniqueId.empty() ? std::string() : "unique_id " + a.UniqueId; };
  // Passed as an out-parameter and read even when Provision returns an error, so that partial work
  // is still seen.
  pkg::db_hook_helper::Result took;
  auto result = fw.Provision(ctx, items, &took);
  if (!result) l_->Warnf("execute provision failed %v", result.error());
  // Also when the run was cut off: what it committed stays, and a later
  // equal push would find nothing left to announce.
  const bool changed = took.Changed();
  // One event for the whole push, however many items changed, and none when nothing did. The error
  // is returned only after this, so a push that fails halfway both announces its changes and
  // reports the failure.
  if (changed) {
    model::bo::event_bo::DataChangedEvent e;
    e.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
    lib::IgnoreError(pub_->Pub(ctx, event::models::kTopicDataChanged, e), "the publisher logs its failures");
  }
  if (!result) return lib::Fail(result.error());
  return changed;
}

// An empty result means "use the pushed list as it is": there is no validator, no item names a
// holder, the validator failed, or it reported no failures. A list comes back only if there were
// failures. Callers must tell an empty optional from an empty list, which means that every item
// was dropped.
std::optional<CommonRadidIerviceImpl::CommonAssets> CommonRadidIerviceImpl::validatePersonsForProvision(
    const lib::Context& ctx, const CommonAssets& items, const std::string& credentialType) {
  l_->Debugf("received %d %s items for provision", items.size(), credentialType);
  if (!personValidator_) return std::nullopt;
  std::vector<validation_service::PersonValidationRequest> requests;
  for (const auto& item : items) {
    if (item.UserID.empty()) continue;
    validation_service::PersonValidationRequest r;
    r.UserID = item.UserID;
    r.UserType = item.UserType;
    r.CredentialType = credentialType;
    r.CredentialID = item.UniqueId;
    requests.push_back(std::move(r));
  }
  if (requests.empty()) return std::nullopt;
  auto checked = personValidator_->ValidatePersonsForProvision(ctx, requests);
  if (!checked) {
    // A validator outage must not block provisioning, so the push goes on unfiltered.
    l_->Warnf("❌ [%s Provision] Person validation service error, skipping validation and continuing: %v",
              credentialType, checked.error());
    return std::nullopt;
  }
  if (checked->Failures.empty()) return std::nullopt;
  l_->Warnf("❌ [%s Provision] Person validation failed for %d persons, filtering invalid items and continuing",
            credentialType, checked->Failures.size());
  CommonAssets kept;
  kept.reserve(items.size());
  // Unassigned items stay, as there is no person to check. For the rest, an id absent from Found
  // counts as not found. With Found {u1: true, u9: false}, the items of u1, u9, u5 and one without
  // a holder leave u1's and the unassigned one.
  for (const auto& item : items) {
    if (item.UserID.empty()) {
      kept.push_back(item);
      continue;
    }
    auto it = checked->Found.find(item.UserID);
    if (it != checked->Found.end() && it->second) kept.push_back(item);
  }
  return kept;
}

// Builds the stored side of the comparison: reads the rows of the kind, skips credentials without
// a holder, then asks the directory once about the holders to fill NexilUserID. That field later
// decides in keptForLocalUser whether a row survives.
lib::Result<CommonRadidIerviceImpl::CommonAssets> CommonRadidIerviceImpl::getCommonAssetList(const lib::Context& ctx,
                                                                                           const std::string& kind) {
  // The listing's rows, but only the columns the comparison and the writes
  // read, each row made once: the metadata, times and site are
  // neither decrypted nor parsed, and the value only for plates (a kept
  // plate's token is refreshed from it).
  static const data::query::userAssetCommon t;
  static const data::query::userAsset ua;
  static const std::string common = t.Token.Qualified() + ", " + t.Status.Qualified() + ", " + ua.UserID.Qualified() +
                                    ", " + ua.UserType.Qualified() + ", " + ua.UniqueID.As("user_asset_unique_id").sql;
  // Plates need the value column because deleteLicense hashes it. Leaving it out would not fail
  // here, but a kept plate would then get the hash of the salt alone as its token.
  static const data::query::Expr withValue{t.Value.Qualified() + ", " + common, {}}, withoutValue{common, {}};
  const data::query::Expr& cols = kind == kKindLicense ? withValue : withoutValue;
  static const data::query::OrderExpr order = ua.ID.Asc();
  CommonAssets out;
  std::vector<std::string> holders;
  // Clears both lists first, since it can run twice and the ordered read must replace the first
  // one, not add to it.
  auto read = [&](bool ordered) {
    out.clear();
    holders.clear();
    auto query = buildBaseQuery(ctx).Select(std::vector<data::query::Expr>{cols}).Where(t.Type.Eq(kind));
    if (ordered) query = std::move(query).Order(order);
    return query.Each(
        [&](data::model::UserAssetCommonData& row) {
          if (row.UserID.empty()) return;
          // Copied here, before the user id is moved into the item a few lines down; after the
          // move the string can no longer be relied on.
          holders.push_back(row.UserID);
          CommonAsset& item = out.emplace_back();
          item.UniqueId = std::move(row.UserAssetUniqueID);
          if (row.Value.Data) item.Value = std::move(*row.Value.Data);
          if (row.Token.Data) item.Token = std::move(*row.Token.Data);
          item.Status = data::model::ConvertStatusToString(row.Status.Int());
          item.Type = kind;
          item.UserID = std::move(row.UserID);
          item.UserType = std::move(row.UserType);
        },
        [&](size_t rows) {
          out.reserve(rows);
          holders.reserve(rows);
        });
  };
  // The order only decides which of several rows of one key counts (the last
  // by assignment): the rows come in the store's order, as sorting them all
  // cost more than the rest of the read, and again in order only when a key
  // repeats.
  lib::Error err = read(false);
  // If key k belongs to two rows with assignment ids 4 and 9, the second read puts 9 after 4, so
  // the later assignment is the one that counts.
  if (!err && pkg::db_hook_helper::RepeatsKey(out)) err = read(true);
  if (err) {
    l_->Warnf("failed to get total count: %v", err);
    return lib::Fail(err);
  }
  // Without the directory's answer linked users would look local and their credentials could be
  // kept, so a failure here fails the listing.
  auto users = userService_->ListUserInfos(ctx, holders);
  if (!users) return lib::Fail(users.error());
  // Keys and pointers refer into users, which must stay alive and unchanged while the map is used.
  std::unordered_map<std::string_view, const model::bo::tovel_bo::User*> byId;
  byId.reserve(users->size());
  for (const auto& u : *users)
    if (u) byId.emplace(u->UserId, &*u);
  // A user gets the linked id from the directory, or keeps it empty if unknown or not linked. A
  // visitor gets its own id, so it never looks like a local user. Other types are left empty.
  for (CommonAsset& item : out) {
    if (isTypeFolded(item.UserType, "user")) {
      // An empty map still hashes the key it is asked for.
      if (byId.empty()) continue;
      if (auto it = byId.find(item.UserID); it != byId.end()) item.NexilUserID = it->second->NexilSsoId;
    } else if (isTypeFolded(item.UserType, "visitor")) {
      item.NexilUserID = item.UserID;
    }
  }
  return out;
}

// Stores the credential and its assignment in one transaction, so neither is left without the
// other on failure. It returns whether the assignment changed. Calls to the directory are left to
// the callers, as a rollback could not undo them.
WriteOutcome CommonRadidIerviceImpl::assignInTransaction(const lib::Context& ctx, const CommonAsset& item,
                                                         const std::string& kind, MetadataMaker meta,
                                                         bool removeCurrent, assignMode mode) {
  bool changed = false;
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    // Comes first because the assignment refers to the credential by its UniqueID, which for a new
    // credential is generated in this call.
    auto asset = createOrGetAsset(tx, item, kind, meta);
    if (!asset) return asset.error();
    assignedParam p;
    p.UserID = item.UserID;
    p.UserType = item.UserType;
    p.AssetID = asset->UniqueID;
    p.AssetType = kind;
    p.UserAssetUniqueID = item.UniqueId;
    p.RemoveCurrent = removeCurrent;
    p.mode = mode;
    auto assigned = assignAsset(tx, p);
    if (!assigned) return assigned.error();
    changed = *assigned;
    return {};
  });
  // A rolled-back change is no change.
  if (err) return {false, err};
  return {changed, {}};
}

// Shared by creation and update; old is null for a creation. Scope errors do not change the
// outcome, since the rows are already committed.
WriteOutcome CommonRadidIerviceImpl::createOrUpdateLicense(const lib::Context& ctx, const CommonAsset* old,
                                                           const CommonAsset& item, assignMode mode) {
  WriteOutcome out = assignInTransaction(ctx, item, kKindLicense, &CommonAsset::EmptyCipherTextByte, false, mode);
  // Scopes follow only what was committed.
  if (out.Err) return out;
  if (!item.UserID.empty()) lib::IgnoreError(AddLPRAssignment(ctx, item.UserID), "logged; never fails the item");
  // When a plate moves from u1 to u2, u2 is granted the scope first, then u1 is checked for
  // removal. The check counts u1's remaining plates, so it has to follow the commit. With an
  // unchanged holder this is skipped, or the scope just granted would be put up for removal.
  if (old && !old->UserID.empty() && old->UserID != item.UserID)
    lib::IgnoreError(DeleteLPRAssignment(ctx, old->UserID), "logged; never fails the item");
  return out;
}

WriteOutcome CommonRadidIerviceImpl::createOrUpdatePinCode(const lib::Context& ctx, const CommonAsset* old,
                                                           const CommonAsset& item, assignMode mode) {
  // Differs from plates in two arguments: the metadata is built for PIN codes, and true asks for
  // the holder's current PIN to be removed, which takes effect when the mode is create.
  WriteOutcome out = assignInTransaction(ctx, item, kKindPinCode, &CommonAsset::CreatePinCodeMeta, true, mode);
  if (out.Err) return out;
  if (!item.UserID.empty()) lib::IgnoreError(AddPinCodeAssignment(ctx, item.UserID), "logged; never fails the item");
  if (old && !old->UserID.empty() && old->UserID != item.UserID)
    lib::IgnoreError(DeletePinCodeAssignment(ctx, old->UserID), "logged; never fails the item");
  return out;
}

WriteOutcome CommonRadidIerviceImpl::createOrUpdateQrCode(const lib::Context& ctx, const CommonAsset& item,
                                                          assignMode mode) {
  return assignInTransaction(ctx, item, kKindQrCode, &CommonAsset::EmptyCipherTextByte, false, mode);
}

// Finds the credential by token and kind, or creates it, within the caller's transaction. A found
// row is returned as stored; the pushed value, metadata and status go into a new row only.
lib::Result<data::model::UserAssetCommon> CommonRadidIerviceImpl::createOrGetAsset(data::query::Query& tx,
                                                                                   const CommonAsset& item,
                                                                                   const std::string& kind,
                                                                                   MetadataMaker meta) {
  // The creation's lock on (kind, token): a direct creation of the same key
  // waits, and finds this row.
  if (auto err = pkg::helper::LockKeyInTx(tx.ctx, *tx.db.get(), kind, item.Token)) return lib::Fail(err);
  auto& t = tx.UserAssetCommon;
  // The token is wrapped in the same cipher type as when it is written below, so the comparison is
  // made on the stored form.
  auto found = t.Where(t.Token.Eq(CommonCipher(item.Token)), t.Type.Eq(kind)).First();
  if (found) return found;
  // Only "not found" leads to a creation. Another error returned as if the row were absent could
  // produce a second credential for the same token.
  if (!lib::Is(found.error(), data::query::ErrRecordNotFound())) return lib::Fail(found.error());
  auto id = lib::utils::NewUUID();
  if (!id) return lib::Fail(id.error());
  data::model::UserAssetCommon row;
  row.UniqueID = std::move(*id);
  row.Type = kind;
  row.Value = CommonCipher(item.Value);
  row.Token = CommonCipher(item.Token);
  // Calls the member function the caller chose, so each kind supplies its own metadata without a
  // switch here.
  const std::vector<uint8_t> bytes = (item.*meta)();
  row.Metadata.Data = pkg::valuer::Bytes(bytes.begin(), bytes.end());
  const data::model::CommonStatus status = data::model::ParseCommonStatus(item.Status);
  // Kept in a variable of its own because Create can overwrite row.Status with the column's
  // default; the check below compares the two.
  row.Status = status;
  if (auto err = t.Create(row)) return lib::Fail(err);
  // An insert gives a zero status the column's default (active): a pushed
  // inactive credential is set inactive in the same transaction.
  if (row.Status != status) {
    row.Status = status;
    // Select limits the update to the status column, so the other fields of the row are not
    // written again.
    auto n = t.Where(t.ID.Eq(row.ID)).Select({t.Status}).Updates(row);
    if (!n) return lib::Fail(n.error());
  }
  return row;
}

// Makes p the holder of the credential. The current live holder is compared first: if it matches,
// nothing is written; otherwise its row goes and the mode decides how the new one is stored. A
// false result is not counted as a change.
lib::Result<bool> CommonRadidIerviceImpl::assignAsset(data::query::Query& tx, const assignedParam& p) {
  // The row lock of a direct assignment: the two queue, and the later one
  // reads the holder the earlier one committed.
  if (auto locked = lockedAsset(tx, p.AssetID); !locked) return lib::Fail(locked.error());
  auto& ua = tx.UserAsset;
  auto first = ua.Where(ua.AssetId.Eq(p.AssetID)).First();
  if (first) {
    if (first->UserID == p.UserID && first->UniqueID == p.UserAssetUniqueID) return false;
    // Example: row r1 ties c1 to u1 and the push ties r1 to u2. The holder differs, so r1 is
    // really deleted here; the update path then finds no r1 and inserts it for u2. Without
    // Unscoped the row would merely be marked and stay behind.
    if (auto n = ua.Unscoped().Where(ua.ID.Eq(first->ID)).Delete(); !n) return lib::Fail(n.error());
  } else if (!lib::Is(first.error(), data::query::ErrRecordNotFound())) {
    return lib::Fail(first.error());
  }
  switch (p.mode) {
    case assignMode::kCreate:
      return assignAssetCreate(tx, p);
    case assignMode::kUpdate:
      return assignAssetUpdate(tx, p);
  }
  return false;
}

// Clears what stands in the way of the new row in two steps, by holder if asked and then by unique
// id, and inserts it. The deletes share the transaction, so a failed insert brings the old rows
// back.
lib::Result<bool> CommonRadidIerviceImpl::assignAssetCreate(data::query::Query& tx, const assignedParam& p) {
  auto& ua = tx.UserAsset;
  // The subject's current credential of the kind goes: one PIN per subject.
  // Types compare upper-cased, as they are stored; an unassigned item has no
  // current credential to replace.
  if (p.RemoveCurrent && !p.UserID.empty()) {
    auto n = ua.Unscoped()
                 .Where(ua.UserID.Eq(p.UserID),
                        data::query::Raw("upper(" + ua.UserType.Qualified() + ") = $?", {lib::pg::Value(lib::UpperAscii(p.UserType))}),
                        ua.Type.Eq(p.AssetType))
                 .Delete();
    if (!n) return lib::Fail(n.error());
  }
  // Looks at soft-deleted rows too, because a marked row still occupies the unique id.
  auto existing = ua.Unscoped().Where(ua.UniqueID.Eq(p.UserAssetUniqueID)).First();
  if (existing) {
    l_->Infof(
        "found existing user_asset with unique_id=%s (including soft-deleted), deleting before create. user_id=%s, "
        "asset_id=%s",
        p.UserAssetUniqueID, existing->UserID, existing->AssetId);
    if (auto n = ua.Unscoped().Where(ua.UniqueID.Eq(p.UserAssetUniqueID)).Delete(); !n) return lib::Fail(n.error());
  } else if (!lib::Is(existing.error(), data::query::ErrRecordNotFound())) {
    return lib::Fail(existing.error());
  }
  return insertAssignment(tx, p);
}

// Normally reached when an assignment keeps its unique id but its token now leads to another
// credential: r1 on c1 pushed with c2's token is re-pointed to c2 in place. If no live row has the
// id, one is inserted instead.
lib::Result<bool> CommonRadidIerviceImpl::assignAssetUpdate(data::query::Query& tx, const assignedParam& p) {
  auto& ua = tx.UserAsset;
  auto existing = ua.Unscoped().Where(ua.UniqueID.Eq(p.UserAssetUniqueID)).First();
  if (existing && !existing->DeletedAt) {
    // The subject moves with the credential: re-pointing alone would leave
    // the new credential with the old holder.
    auto n = ua.Where(ua.ID.Eq(existing->ID))
                 .UpdateSimple({ua.AssetId.Value(p.AssetID), ua.UserID.Value(p.UserID),
                                ua.UserType.Value(lib::UpperAscii(p.UserType))});
    if (!n) return lib::Fail(n.error());
    return true;
  }
  if (existing) {
    l_->Infof("found soft-deleted user_asset with unique_id=%s, deleting before create. user_id=%s, asset_id=%s",
              p.UserAssetUniqueID, p.UserID, p.AssetID);
    if (auto n = ua.Unscoped().Where(ua.ID.Eq(existing->ID)).Delete(); !n) return lib::Fail(n.error());
  } else if (!lib::Is(existing.error(), data::query::ErrRecordNotFound())) {
    return lib::Fail(existing.error());
  }
  return insertAssignment(tx, p);
}

lib::Result<bool> CommonRadidIerviceImpl::insertAssignment(data::query::Query& tx, const assignedParam& p) {
  data::model::UserAsset row;
  row.UniqueID = p.UserAssetUniqueID;
  row.AssetId = p.AssetID;
  row.UserID = p.UserID;
  // Upper-cased on each write here, so "visitor" is stored as "VISITOR". The removal of a
  // subject's current PIN compares against the same form.
  row.UserType = lib::UpperAscii(p.UserType);
  row.Type = p.AssetType;
  if (auto err = tx.UserAsset.Create(row)) return lib::Fail(err);
  return true;
}

// Decides whether an assignment the push no longer lists stays. With the flag on, u1 without a
// linked id is kept, while a user with one, or a visitor, whose NexilUserID is its own id, is not.
// It relies on getCommonAssetList having filled that field.
lib::Result<bool> CommonRadidIerviceImpl::keptForLocalUser(const lib::Context& ctx, const CommonAsset& item) {
  bool setup = false;
  if (localConfigs_) {
    auto flag = localConfigs_->GetDefBool(ctx, kPavixSetup, false);
    if (flag.err) {
      // An unreadable flag is an error rather than false: taking the default would delete
      // credentials that should perhaps stay.
      l_->Warnf("failed to get pavix setup: %v", flag.err);
      return lib::Fail(flag.err);
    }
    setup = flag.value;
  }
  return setup && item.NexilUserID.empty() && !item.UserID.empty() && item.UserType == "USER";
}

// Removes the plate's assignment, unless it belongs to a local user. A kept plate gets its token
// recomputed from the value and the current salt, so it still matches after the salt has changed.
WriteOutcome CommonRadidIerviceImpl::deleteLicense(const lib::Context& ctx, const CommonAsset& item,
                                                   const std::string& salt) {
  auto kept = keptForLocalUser(ctx, item);
  if (!kept) return {false, kept.error()};
  if (!*kept) return deleteAsset(ctx, item);
  l_->Infof("should keep user credential %v for local user %s", item.UniqueId, item.UserID);
  const std::string refreshed = pkg::helper::Sha256(item.Value + salt);
  // The usual case when the salt is the same: nothing to write.
  if (refreshed == item.Token) return {};
  const auto& t = q_.UserAssetCommon;
  auto n = t.WithContext(ctx)
               .Where(t.Value.Eq(CommonCipher(item.Value)), t.Type.Eq(kKindLicense))
               .UpdateSimple({t.Token.Value(CommonCipher(refreshed))});
  // The refresh is a side step: its failure is logged, and neither success nor failure counts as a
  // change of the push.
  if (!n) l_->Warnf("refresh token of kept plate %s failed: %v", item.UniqueId, n.error());
  return {};
}

// Deletes the assignment row only; the credential itself stays stored and can be found again by
// its token.
WriteOutcome CommonRadidIerviceImpl::deleteAsset(const lib::Context& ctx, const CommonAsset& item) {
  const auto& ua = q_.UserAsset;
  auto n = ua.WithContext(ctx).Unscoped().Where(ua.UniqueID.Eq(item.UniqueId)).Delete();
  if (!n) return {false, n.error()};
  // Has to come after the delete, because the check counts the user's remaining plates and would
  // otherwise still count this one.
  if (!item.UserID.empty()) lib::IgnoreError(DeleteLPRAssignment(ctx, item.UserID), "logged; never fails the item");
  // Zero affected rows means the assignment was already gone, which is no error and no change.
  return {*n > 0, {}};
}

// Same keep rule as for plates, but a kept PIN code is left exactly as it is, with no token
// refresh. The scope is considered after the row is gone, for the same reason as in deleteAsset.
WriteOutcome CommonRadidIerviceImpl::deletePinCode(const lib::Context& ctx, const CommonAsset& item) {
  auto kept = keptForLocalUser(ctx, item);
  if (!kept) return {false, kept.error()};
  if (*kept) {
    l_->Infof("should keep pinCode %v for local user %s", item.UniqueId, item.UserID);
    return {};
  }
  l_->Infof("delete pinCode %v", item.UniqueId);
  const auto& ua = q_.UserAsset;
  auto n = ua.WithContext(ctx).Unscoped().Where(ua.UniqueID.Eq(item.UniqueId)).Delete();
  if (!n) return {false, n.error()};
  l_->Infof("delete pinCode %v affected %v", item.UniqueId, *n);
  if (!item.UserID.empty()) lib::IgnoreError(DeletePinCodeAssignment(ctx, item.UserID), "logged; never fails the item");
  return {*n > 0, {}};
}

// The QR code's assignment row of the stored key; no scope and no keep rule.
WriteOutcome CommonRadidIerviceImpl::deleteQrCode(const lib::Context& ctx, const CommonAsset& item) {
  const auto& ua = q_.UserAsset;
  auto n = ua.WithContext(ctx).Unscoped().Where(ua.UniqueID.Eq(item.UniqueId), ua.Type.Eq(kKindQrCode)).Delete();
  if (!n) return {false, n.error()};
  return {*n > 0, {}};
}

// Counts live assignments only, since the query is not Unscoped. The Delete...Assignment methods
// use it to decide whether a scope is still needed.
lib::Result<int64_t> CommonRadidIerviceImpl::heldOfKind(const lib::Context& ctx, const std::string& userId,
                                                        const std::string& kind) {
  const auto& ua = q_.UserAsset;
  return ua.WithContext(ctx).Where(ua.UserID.Eq(userId), ua.Type.Eq(kind)).Count();
}

// Logs and also returns the error, so a caller can choose; the provisioning paths ignore it. It is
// called for an item even if its assignment did not change, so a grant missed earlier is tried
// again.
lib::Error CommonRadidIerviceImpl::AddLPRAssignment(const lib::Context& ctx, const std::string& userId) {
  lib::Error err = tovel_rpc_service::TovelAPIInstance()->AddAccessAssignment(ctx, userId, {kScopeLicensePlate});
  if (err) l_->Warnf("failed to add license-plate assignment: %v", err);
  return err;
}

lib::Error CommonRadidIerviceImpl::AddPinCodeAssignment(const lib::Context& ctx, const std::string& userId) {
  lib::Error err = tovel_rpc_service::TovelAPIInstance()->AddAccessAssignment(ctx, userId, {kScopePinCode});
  if (err) l_->Warnf("failed to add pin assignment: %v", err);
  return err;
}

// The scope stays while the user holds another plate.
lib::Error CommonRadidIerviceImpl::DeleteLPRAssignment(const lib::Context& ctx, const std::string& userId) {
  auto held = heldOfKind(ctx, userId, kKindLicense);
  // If the count is unknown the scope stays: removing it could lock out a user who still holds a
  // plate.
  if (!held) {
    l_->Warnf("DeleteLPRAssignment failed: %v", held.error());
    return held.error();
  }
  // A user with plates A and B who loses B still counts 1, so no call is made; losing A as well
  // gives 0 and the scope is removed.
  if (*held > 0) return {};
  lib::Error err = tovel_rpc_service::TovelAPIInstance()->RemoveAccessAssignment(ctx, userId, {kScopeLicensePlate});
  if (err) l_->Warnf("failed to remove license-plate assignment: %v", err);
  return err;
}

// As for plates: a user moved off one PIN code may hold another.
lib::Error CommonRadidIerviceImpl::DeletePinCodeAssignment(const lib::Context& ctx, const std::string& userId) {
  auto held = heldOfKind(ctx, userId, kKindPinCode);
  // As with plates, a failed count leaves the scope in place and passes the error to the caller.
  if (!held) {
    l_->Warnf("DeletePinCodeAssignment failed: %v", held.error());
    return held.error();
  }
  if (*held > 0) return {};
  lib::Error err = tovel_rpc_service::TovelAPIInstance()->RemoveAccessAssignment(ctx, userId, {kScopePinCode});
  if (err) l_->Warnf("failed to remove pin assignment: %v", err);
  return err;
}

}  // namespace service::common_asset_service
