// The door-access full set, the hub's single prints and the pull by fp id.
#include "internal/service/fingerprint_service/fingerprint_provision.h"

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/error/error.h"
#include "lib/format.h"
#include "lib/utils/utils.h"

namespace service::fingerprint_service {
// Named, not anonymous: the service's own sources share a unity batch.
namespace fp_provision {

// Kind value shared by this code: it marks print rows in the asset table, filters them on reads,
// and names the set in the framework's run.
constexpr char kKind[] = "fingerprint";
// Stands in only when the caller gives no count. An explicit 0 is kept as 0: nothing is added,
// while removed ids are still reported.
constexpr int64_t kDefaultPullCount = 10;

// Separates a row that is absent, which callers handle as a normal case, from a read that failed
// and must end the operation.
bool notFound(const lib::Error& err) { return lib::Is(err, data::query::ErrRecordNotFound()); }

// The stored fp id as the pool's type; a value outside 16 bits fails the read.
lib::Result<FpId> storedFpId(int64_t stored) {
  // 65535 passes, while -1 and 65536 fail. Without the check a cast to 16 bits would turn 65536
  // into 0 and name a different print's slot.
  if (stored < 0 || stored > 0xffff) return lib::Fail(lib::Errorf("fp_id %d out of range 0 to 65535", stored));
  return static_cast<FpId>(stored);
}

// The fp id that giving `held` back and acquiring again would give, without
// ever freeing `held` first: the lowest free index when it lies below held's,
// else held itself. *taken tells whether a new id was taken.
FpId reacquire(FpIdPool& pool, FpId held, bool* taken) {
  *taken = false;
  auto probe = pool.Acquire();
  if (!probe) return held;  // full: held's index is the only one to come back
  // Only the index part is compared. With held at index 7, a probe at index 3 is kept and
  // returned; a probe at index 9 goes back to the pool and held stays.
  if (FpIdIndex(*probe) < FpIdIndex(held)) {
    *taken = true;
    return *probe;
  }
  lib::IgnoreError(pool.ReleaseWithoutVer(*probe), "the probe was never stored");
  return held;
}

}  // namespace fp_provision

using pkg::db_hook_helper::WriteOutcome;

// One mutex for the whole process, built on first use. The full sets, the delayed re-creation
// after an owner change and the single prints all take it, so their reads and writes do not
// interleave. It is not recursive: code that holds it must not call another method that locks it.
std::mutex& FingerprintProvisionMutex() {
  static std::mutex mu;
  return mu;
}

// The template is left out on purpose of the format: Data never reaches text made from this
// method.
std::string ProvisionFingerprint::String() const {
  return lib::Sprintf("{unique_id:%s fp_id:%d user_id:%s user_type:%s}", UniqueId, FpId, UserId, UserType);
}

FingerprintProvision::FingerprintProvision(FingerprintProvisionDeps deps)
    : d(std::move(deps)), l(lib::log::NewForSubModule("service/fingerprint/provision_fingerprint")) {
  // Supplied timers are kept. The fallback matters because recreateLater uses d.timers without a
  // check.
  if (!d.timers) d.timers = lib::utils::NewTimers();
}

// A delayed re-creation holds lifetime->mu for its whole run, so destruction waits for one in
// progress, and a later one sees alive as false and returns before it touches this object. Do not
// destroy the object while holding the provision mutex: the job takes lifetime->mu first and that
// mutex second, so the two would wait for each other.
FingerprintProvision::~FingerprintProvision() {
  std::lock_guard<std::mutex> lock(lifetime->mu);
  lifetime->alive = false;
}

// Whole seconds, the same unit as CreatedAt in the Nexil list, so the grace period there subtracts
// like from like. The time comes from the injected clock, not directly from the system.
int64_t FingerprintProvision::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(d.clock->Now().time_since_epoch()).count();
}

void FingerprintProvision::announceChanged(const lib::Context& ctx, const pkg::db_hook_helper::Result& r) {
  // A run that wrote nothing stays silent. Otherwise one event goes out per run, however many
  // prints changed, and only its timestamp is filled in here.
  if (r.Create <= 0 && r.Update <= 0 && r.Delete <= 0) return;
  model::bo::event_bo::DataChangedEvent e;
  e.Timestamp = nowUnix();
  lib::IgnoreError(d.pub->Pub(ctx, event::models::kTopicDataChanged, e), "the publisher has logged it");
}

// ---- the door-access set

lib::Result<bool> FingerprintProvision::ProvisionFingerprintData(const lib::Context& ctx,
                                                                 const ProvisionFingerprints& prints) {
  // Held until the method returns, so the cleanup, the listing, the writes and the announcement
  // form one step for the other users of this mutex.
  std::lock_guard<std::mutex> lock(FingerprintProvisionMutex());
  auto& f = d.q.UserAssetFingerprint;
  // Rows that were soft deleted earlier are cleared before the local set is read. This runs
  // outside the per-print transactions, so it stays done even if the provision fails, and a
  // failure here is logged without stopping the run.
  if (auto n = f.WithContext(ctx).Unscoped().Where(f.DeletedAt.IsNotNull()).Delete(); !n)
    l->Warnf("clear soft deleted user asset fingerprint failed %v", n.error());
  auto& ua = d.q.UserAsset;
  if (auto n = ua.WithContext(ctx).Unscoped().Where(ua.Type.Eq(fp_provision::kKind), ua.DeletedAt.IsNotNull()).Delete(); !n)
    l->Warnf("clear soft deleted user asset failed %v", n.error());

  // The framework compares the pushed set with what List returns and calls back for the
  // differences. Update, Create and Delete each open their own transaction, so an error rolls back
  // one print and leaves earlier ones committed.
  pkg::db_hook_helper::ProvisionFrameWork<ProvisionFingerprint> fw;
  fw.List = [this](const lib::Context& c) { return provisionList(c); };
  fw.Update = [this](const lib::Context& c, const ProvisionFingerprint& old, const ProvisionFingerprint& pushed) {
    return provisionUpdate(c, old, pushed);
  };
  fw.Create = [this](const lib::Context& c, const ProvisionFingerprint& p) { return provisionCreate(c, p); };
  fw.Delete = [this](const lib::Context& c, const ProvisionFingerprint& p) { return provisionDelete(c, p); };
  fw.Equal = [](const ProvisionFingerprint& a, const ProvisionFingerprint& b) { return a.Equal(b); };
  fw.Log = l;
  fw.LogKey = [](const ProvisionFingerprint& p) { return p.UniqueId.empty() ? std::string() : "unique_id " + p.UniqueId; };
  fw.Type = fp_provision::kKind;
  pkg::db_hook_helper::Result took;
  auto result = fw.Provision(ctx, prints, &took);
  if (!result) l->Warnf("execute provision failed %v", result.error());
  // Also when the run was cut off: what it committed stays, and a later
  // equal push would find nothing left to announce.
  announceChanged(ctx, took);
  if (!result) return lib::Fail(result.error());
  return took.Changed();
}

// Builds the local side of the comparison by joining prints and assignment rows in memory. A print
// without an assignment row is still listed, with empty UserId and UserType.
lib::Result<ProvisionFingerprints> FingerprintProvision::provisionList(const lib::Context& ctx) {
  auto& f = d.q.UserAssetFingerprint;
  auto rows = f.WithContext(ctx).Order(f.ID.Asc()).Find();
  if (!rows) return lib::Fail(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.UniqueId);
  auto& ua = d.q.UserAsset;
  auto holders = ua.WithContext(ctx)
                     .Select(std::vector<data::query::Field>{ua.AssetId, ua.UserID, ua.UserType})
                     .Where(ua.Type.Eq(fp_provision::kKind), ua.AssetId.In(ids))
                     .Order(ua.ID.Asc())
                     .Find();
  if (!holders) return lib::Fail(holders.error());
  // Rows arrive by ascending ID and each one overwrites the one before: with rows 4 and 9 for the
  // same print, row 9 names the holder.
  std::map<std::string, data::model::UserAsset> byAsset;  // the last row read wins
  for (auto& h : *holders) byAsset.insert_or_assign(h.AssetId, std::move(h));
  ProvisionFingerprints out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    ProvisionFingerprint p;
    if (auto it = byAsset.find(r.UniqueId); it != byAsset.end()) {
      // Visitor-held prints are not the peer's to delete.
      if (it->second.UserType == "VISITOR") continue;
      p.UserId = std::move(it->second.UserID);
      p.UserType = std::move(it->second.UserType);
    }
    p.UniqueId = std::move(r.UniqueId);
    p.FpId = r.FpId;
    p.Data = r.Data.String();
    out.push_back(std::move(p));
  }
  return out;
}

WriteOutcome FingerprintProvision::provisionUpdate(const lib::Context& ctx, const ProvisionFingerprint& old,
                                                   const ProvisionFingerprint& pushed) {
  l->Infof("update fingerprint %v %v", old, pushed);
  return createOrUpdateFingerprint(ctx, &old, pushed);
}

// The null old means that there is no listed print to compare with: a stored template is not
// rewritten and no old holder is deassigned, even when a row for this unique id turns out to
// exist.
WriteOutcome FingerprintProvision::provisionCreate(const lib::Context& ctx, const ProvisionFingerprint& pushed) {
  return createOrUpdateFingerprint(ctx, nullptr, pushed);
}

WriteOutcome FingerprintProvision::createOrUpdateFingerprint(const lib::Context& ctx, const ProvisionFingerprint* old,
                                                             const ProvisionFingerprint& pushed) {
  // Kept outside the transaction because a database rollback does not undo the pool: the error
  // path below needs it to hand the id back.
  std::optional<FpId> acquired;
  bool changed = false;
  std::string previousHolder;
  auto err = d.q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto row = createOrGetFingerprint(ctx, tx, pushed, &acquired);
    if (!row) return row.error();
    // old carries the template as it was listed, so an update that changes only the holder skips
    // this write.
    if (old && old->Data != pushed.Data) {
      auto& tf = tx.UserAssetFingerprint;
      auto n = tf.Where(tf.UniqueId.Eq(pushed.UniqueId)).UpdateSimple({tf.Data.Value(pkg::valuer::CipherText{pushed.Data})});
      if (!n) return n.error();
      changed = true;
    }
    // Used only if assignAsset has to insert a row. An existing assignment row keeps its own
    // UniqueID.
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    auto assigned = assignAsset(tx, *id, pushed.UserId, pushed.UserType, pushed.UniqueId, fp_provision::kKind, &previousHolder);
    if (!assigned) return assigned.error();
    changed = changed || *assigned;
    return {};
  });
  if (err) {
    // Nothing holds a new id after the rollback: it goes back as it was.
    if (acquired) lib::IgnoreError(d.pool()->ReleaseWithoutVer(*acquired), "the id was never stored");
    return WriteOutcome{false, err};
  }
  // The directory follows what was committed.
  if (!pushed.UserId.empty()) {
    // Runs for every push that names a user, even if the holder stayed the same. When a print
    // moves from u1 to u2, u2 is granted first and u1 is then withdrawn if this was the last one.
    d.grantScope(pushed.UserId);
    if (!previousHolder.empty() && previousHolder != pushed.UserId) d.withdrawScopeIfLast(previousHolder);
  } else if (old && !old->UserId.empty()) {
    // With an empty pushed user, assignAsset reports a change but leaves the old UserID in the
    // row. This call is what takes the assignment away, so it must follow the commit.
    lib::IgnoreError(d.service->DeassignByFingerprintId(ctx, pushed.UniqueId), "it logs its failures");
  }
  return WriteOutcome{changed, {}};
}

lib::Result<data::model::UserAssetFingerprint> FingerprintProvision::createOrGetFingerprint(
    const lib::Context& ctx, data::query::Query& tx, const ProvisionFingerprint& pushed,
    std::optional<FpId>* acquired) {
  (void)ctx;
  auto& tf = tx.UserAssetFingerprint;
  // The row lock that a direct assignment takes too: the push and the
  // assignment of one print decide its holder one after the other.
  auto row = tf.Where(tf.UniqueId.Eq(pushed.UniqueId)).Clauses("FOR UPDATE").First();
  // An existing row is returned as stored, with its fp id and template. Whether the template is
  // replaced is up to the caller.
  if (row) return row;
  if (!fp_provision::notFound(row.error())) return lib::Fail(row.error());
  // The pushed fp_id is the peer's; ours come from the pool.
  auto fp = d.pool()->Acquire();
  if (!fp) {
    l->Warnf("Failed to acquire fingerprint ID for uniqueId %s: %v", pushed.UniqueId, fp.error());
    return lib::Fail(fp.error());
  }
  *acquired = *fp;
  data::model::UserAssetFingerprint created;
  created.UniqueId = pushed.UniqueId;
  created.Data.Data = pushed.Data;
  created.FpId = *fp;
  // The caller's acquired value is already set at this point, so an insert that fails still gets
  // its id returned to the pool.
  if (auto e = tf.Create(created)) return lib::Fail(e);
  l->Infof("Created fingerprint with uniqueId %s, assigned fpId %d", pushed.UniqueId, *fp);
  return created;
}

// Returns true when a row was inserted or the stored user differs from the pushed one.
// previousHolder is written only in the second case, so the caller must start with it empty.
lib::Result<bool> FingerprintProvision::assignAsset(data::query::Query& tx, const std::string& id,
                                                    const std::string& subjectId, const std::string& subjectType,
                                                    const std::string& assetId, const std::string& assetType,
                                                    std::string* previousHolder) {
  auto& ua = tx.UserAsset;
  auto row = ua.Where(ua.AssetId.Eq(assetId)).First();
  if (!row) {
    // Only a confirmed absence may lead to the insert. Treating a failed read the same way could
    // add a second row for the asset.
    if (!fp_provision::notFound(row.error())) return lib::Fail(row.error());
    data::model::UserAsset a;
    a.UniqueID = id;
    a.AssetId = assetId;
    a.UserID = subjectId;
    // The default applies to new rows only; on an existing row an empty type leaves the stored
    // type alone. A row is inserted even for an empty subject, and a later push for u1 then finds
    // "" and fills it.
    a.UserType = subjectType.empty() ? "USER" : subjectType;
    a.Type = assetType;
    if (auto e = ua.Create(a)) return lib::Fail(e);
    return true;
  }
  if (row->UserID == subjectId) return false;
  *previousHolder = row->UserID;
  // Only what was pushed is written: an empty subject leaves the old one,
  // which the caller withdraws after the commit.
  std::vector<data::query::Assign> sets;
  if (!subjectId.empty()) sets.push_back(ua.UserID.Value(subjectId));
  if (!subjectType.empty()) sets.push_back(ua.UserType.Value(subjectType));
  if (!sets.empty()) {
    auto n = ua.Where(ua.ID.Eq(row->ID)).UpdateSimple(std::move(sets));
    if (!n) return lib::Fail(n.error());
  }
  return true;
}

// Reads the fp id before the rows go, deletes inside one transaction, and frees the id only after
// the commit. Freed earlier, the id could be given to another print while a rollback brings this
// one back.
WriteOutcome FingerprintProvision::provisionDelete(const lib::Context& ctx, const ProvisionFingerprint& old) {
  std::optional<FpId> fp;
  int64_t deleted = 0;
  // The assignment rows and the print go together, so no row names a deleted print.
  auto err = d.q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto& tf = tx.UserAssetFingerprint;
    auto row = tf.Select(std::vector<data::query::Field>{tf.ID, tf.FpId}).Where(tf.UniqueId.Eq(old.UniqueId)).First();
    // A missing print is no error: fp stays unset, nothing is released, and the outcome reports no
    // change. A stored fp id out of range, however, stops the deletion before anything is removed.
    if (row) {
      auto id = fp_provision::storedFpId(row->FpId);
      if (!id) return id.error();
      fp = *id;
    } else if (!fp_provision::notFound(row.error())) {
      l->Warnf("get fingerprint before delete failed %v", row.error());
      return row.error();
    }
    auto& ua = tx.UserAsset;
    if (auto n = ua.Where(ua.AssetId.Eq(old.UniqueId)).Delete(); !n) {
      l->Warnf("delete user asset failed %v", n.error());
      return n.error();
    }
    auto n = tf.Where(tf.UniqueId.Eq(old.UniqueId)).Delete();
    if (!n) {
      l->Warnf("delete user asset fingerprint failed %v", n.error());
      return n.error();
    }
    deleted = *n;
    return {};
  });
  if (err) return WriteOutcome{false, err};
  WriteOutcome out{deleted > 0, {}};
  if (fp) {
    // The deletion is already committed, so a failed release yields an outcome that carries both
    // the change and the error.
    if (auto e = d.pool()->Release(*fp)) {
      l->Warnf("Failed to release fpId %d for deleted fingerprint %s", *fp, old.UniqueId);
      out.Err = e;
    } else {
      l->Infof("Released fpId %d for deleted fingerprint %s", *fp, old.UniqueId);
    }
  }
  // Comes after the commit, when this print's assignment no longer counts towards what the user
  // still holds.
  if (!old.UserId.empty()) d.withdrawScopeIfLast(old.UserId);
  return out;
}

// ---- the pull by fp id

lib::Result<PullFingerprintsResult> FingerprintProvision::PullFingerprints(const lib::Context& ctx,
                                                                           const std::vector<int64_t>& fpIds,
                                                                           std::optional<int64_t> count) {
  if (count && *count < 0)
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "count must not be negative"));
  const int64_t limit = count.value_or(fp_provision::kDefaultPullCount);
  auto& f = d.q.UserAssetFingerprint;
  // Only the ids are read here. Templates are loaded further down, just for the prints that will
  // be returned.
  auto stored = f.WithContext(ctx).Select(std::vector<data::query::Field>{f.FpId}).Order(f.ID.Asc()).Find();
  if (!stored) return lib::Fail(stored.error());
  std::vector<int64_t> existing;
  existing.reserve(stored->size());
  for (const auto& r : *stored) existing.push_back(r.FpId);
  l->Infof("existingFpIds: %v, fpIds: %v", existing, fpIds);

  const std::unordered_set<int64_t> held(fpIds.begin(), fpIds.end());
  const std::unordered_set<int64_t> have(existing.begin(), existing.end());
  // With 1, 2, 3, 4 stored, a caller holding 2 and 9 and a count of 2, added becomes 1 and 3 and
  // Removed gets 9. Print 4 is left for a later pull. The limit does not apply to Removed.
  std::vector<int64_t> added;
  for (int64_t id : existing)
    if (!held.contains(id) && static_cast<int64_t>(added.size()) < limit) added.push_back(id);
  PullFingerprintsResult out;
  for (int64_t id : fpIds)
    if (!have.contains(id)) out.Removed.push_back(id);
  // Nothing to load, so the second query is skipped; Removed is still returned.
  if (added.empty()) return out;

  // A separate read without the provision mutex: a print deleted since the first query is simply
  // absent, so Added can be shorter than the ids chosen.
  auto rows = f.WithContext(ctx).Where(f.FpId.In(added)).Order(f.ID.Asc()).Find();
  if (!rows) return lib::Fail(rows.error());
  out.Added.reserve(rows->size());
  for (auto& r : *rows) {
    model::bo::fingerprint_bo::Fingerprint p;
    p.UniqueId = std::move(r.UniqueId);
    p.FingerprintId = r.FpId;
    p.Data = r.Data.String();
    out.Added.push_back(std::move(p));
  }
  return out;
}

// ---- the hub's single prints

lib::Error FingerprintProvision::CreateFingerprintIncrement(const lib::Context& ctx, const FingerprintIncrement& inc) {
  l->Infof("CreateFingerprintIncrement for user %v, uniqueId: %v", inc.UserId, inc.UniqueId);
  // Logs the size of the template, not its content.
  l->Debugf("CreateFingerprintIncrement: {unique_id:%s user_id:%s data:(%d bytes)}", inc.UniqueId, inc.UserId,
            inc.Data.size());
  // One print per unique id: an empty one would be shared by every such push.
  if (inc.UniqueId.empty())
    return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "unique_id is required");

  std::lock_guard<std::mutex> lock(FingerprintProvisionMutex());
  auto pool = d.pool();
  std::optional<FpId> taken;     // a new id this call took: given back when the transaction fails
  std::optional<FpId> replaced;  // the id the print held: given back after the commit when it changed
  auto err = d.q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto& tf = tx.UserAssetFingerprint;
    auto& ua = tx.UserAsset;
    auto row = tf.Where(tf.UniqueId.Eq(inc.UniqueId)).First();
    if (!row && !fp_provision::notFound(row.error())) return row.error();
    if (row) {
      // Rewritten in place, under the id a release and a new acquire would
      // give (normally its own), without freeing it while this can roll back.
      auto held = fp_provision::storedFpId(row->FpId);
      if (!held) return held.error();
      bool took = false;
      const FpId fp = fp_provision::reacquire(*pool, *held, &took);
      // If the print holds index 12 and index 5 is free, taken is the new id at 5 and replaced is
      // the old one at 12. A rollback gives back 5, a commit gives back 12. If the id did not
      // change, both stay unset and nothing is released.
      if (took) {
        taken = fp;
        replaced = *held;
      }
      auto n = tf.Where(tf.ID.Eq(row->ID))
                   .UpdateSimple({tf.Data.Value(pkg::valuer::CipherText{inc.Data}), tf.FpId.Value(fp)});
      if (!n) {
        l->Warnf("Failed to create fingerprint: %v", n.error());
        return n.error();
      }
      l->Infof("Created fingerprint with uniqueId %s, assigned fpId %d", inc.UniqueId, fp);
      // One live assignment row, naming the user.
      auto holders = ua.Where(ua.AssetId.Eq(inc.UniqueId), ua.Type.Eq(fp_provision::kKind)).Order(ua.ID.Asc()).Find();
      if (!holders) {
        l->Warnf("Failed to delete user asset: %v", holders.error());
        return holders.error();
      }
      if (!holders->empty()) {
        // The row with the lowest ID survives: of rows 4, 7 and 9, row 4 is rewritten and the
        // other two are deleted.
        const auto keep = holders->front().ID;
        if (auto m = ua.Where(ua.AssetId.Eq(inc.UniqueId), ua.Type.Eq(fp_provision::kKind), ua.ID.Neq(keep)).Delete(); !m) {
          l->Warnf("Failed to delete user asset: %v", m.error());
          return m.error();
        }
        // Unlike assignAsset, this writes the user as pushed, so an empty UserId clears the stored
        // one.
        auto m = ua.Where(ua.ID.Eq(keep)).UpdateSimple({ua.UserID.Value(inc.UserId), ua.UserType.Value("USER")});
        if (!m) {
          l->Warnf("Failed to create user asset: %v", m.error());
          return m.error();
        }
        // Skips the insert below, which would add a second assignment row. A rewritten print that
        // had no such row falls through to it, as a new print does.
        return {};
      }
    } else {
      auto fp = pool->Acquire();
      if (!fp) {
        l->Warnf("Failed to acquire fingerprint ID: %v", fp.error());
        return pkg::error::NewErrorResponse(pkg::error::CODE_USER_RADIDI_ERROR, fp.error().Text());
      }
      // Recorded before the insert, so any later failure in this transaction returns the id.
      taken = *fp;
      data::model::UserAssetFingerprint created;
      created.UniqueId = inc.UniqueId;
      created.Data.Data = inc.Data;
      created.FpId = *fp;
      if (auto e = tf.Create(created)) {
        l->Warnf("Failed to create fingerprint: %v", e);
        return e;
      }
      l->Infof("Created fingerprint with uniqueId %s, assigned fpId %d", inc.UniqueId, *fp);
    }
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    data::model::UserAsset a;
    a.UniqueID = *id;
    a.AssetId = inc.UniqueId;
    a.UserID = inc.UserId;
    a.UserType = "USER";
    a.Type = fp_provision::kKind;
    if (auto e = ua.Create(a)) {
      l->Warnf("Failed to create user asset: %v", e);
      return e;
    }
    return {};
  });
  if (err) {
    if (taken) lib::IgnoreError(pool->ReleaseWithoutVer(*taken), "the id was never stored");
    l->Warnf("CreateFingerprintIncrement failed: %v", err);
    return err;
  }
  // Only now does no stored row use the old id. The print is already committed, so a failed
  // release does not fail the call.
  if (replaced) lib::IgnoreError(pool->ReleaseWithoutVer(*replaced), "a print loaded under another version keeps the pool's");
  if (!inc.UserId.empty()) d.grantScope(inc.UserId);
  // Sent for a rewritten print as well as a new one, and only after the commit. A failed publish
  // leaves the call successful.
  model::bo::fingerprint_bo::Fingerprint event;
  event.UniqueId = inc.UniqueId;
  event.UserId = inc.UserId;
  event.Data = inc.Data;
  lib::IgnoreError(d.pub->Pub(ctx, event::models::kTopicFingerprintCreate, event), "the publisher has logged it");
  return {};
}

}  // namespace service::fingerprint_service
