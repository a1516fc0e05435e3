/*
 * Keeps the stored fingerprint records, who holds each one, the pool of 16-bit fp ids and the
 * holders' access scope in step with each other. Database changes come first, in a transaction
 * where prints are deleted or assigned; fp ids, delete events and scope changes follow only after
 * the commit. Scope changes pass through one queue per user onto an executor. Capture and
 * provisioning calls are forwarded to two helper objects, which reach back through callbacks for
 * the current pool and the scope queue. Construction must go through the factory at the end, which
 * loads the pool before it starts the timed jobs.
 */
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/error/error.h"
#include "internal/service/fingerprint_service/fingerprint_provision.h"
#include "internal/service/fingerprint_service/fingerprint_registration.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "internal/service/fingerprint_service/fp_id_pool.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "lib/ascii.h"
#include "lib/cron/cron.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/utils.h"

namespace service::fingerprint_service {
namespace {

using model::bo::fingerprint_bo::CreateFingerprintRequest;
using model::bo::fingerprint_bo::Fingerprint;
using model::bo::fingerprint_bo::FingerprintData;
using model::bo::fingerprint_bo::UpdateCredentialLastActivityParams;

// The Type value of the assignment rows this service reads and writes; rows are matched on it
// together with the asset or user id.
constexpr char kKind[] = "fingerprint";
// The one scope granted to and withdrawn from holders, whatever number of prints they have.
constexpr char kScope[] = "user_radidi:fingerprint";
// Unassigned fingerprints younger than this survive the clean-up.
constexpr std::chrono::seconds kUnassignedGrace{1800};

// Only the text of the error survives here, so a test such as lib::Is against ErrRecordNotFound
// has to come before the wrapping.
lib::Error radidiError(const lib::Error& err) {
  return pkg::error::NewErrorResponse(pkg::error::CODE_USER_RADIDI_ERROR, err.Text());
}

// The stored fp id as the pool's type; a value outside 16 bits fails the read.
lib::Result<FpId> toFpId(int64_t stored) {
  // The range test must precede the cast: 65535 passes, while 65536 would silently become 0 and
  // point at another print's slot.
  if (stored < 0 || stored > 0xffff) return lib::Fail(lib::Errorf("fp_id %d out of range 0 to 65535", stored));
  return static_cast<FpId>(stored);
}

// The cast is spelled out because system_clock's tick differs between platforms, and a conversion
// to a coarser tick is not implicit.
std::chrono::system_clock::time_point toTimePoint(data::query::Timestamp t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// Handed out through a shared pointer, while its helpers, timed jobs and queued tasks hold a plain
// this. They must therefore have stopped before the members go, which the destructor sees to.
class fingerprintService final : public FingerprintService {
 public:
  // Missing options fall back to defaults: the global query, the system clock and an executor of
  // its own. Members initialise in the order of their declaration, so clock is already set when it
  // is passed on to cron.
  fingerprintService(FingerprintSessionsPtr sessions, std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvikAPI,
                     RegistryPtr registry, std::shared_ptr<event::pub::EventPub> eventPub,
                     std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovel, FingerprintServiceOptions options,
                     std::shared_ptr<FpIdPool> pool)
      : l(lib::log::NewForSubModule("fingerprint_service")),
        sessions(std::move(sessions)),
        dorvikAPI(std::move(dorvikAPI)),
        registry(std::move(registry)),
        eventPub(std::move(eventPub)),
        tovel(std::move(tovel)),
        q(options.q ? *options.q : data::query::Q),
        clock(options.clock ? options.clock : lib::SystemClock()),
        executor(options.executor ? options.executor
                                  : std::make_shared<lib::utils::Executor>(lib::utils::Executor::Options{
                                        "fingerprint_scopes", 2, 1024})),
        idPool(std::move(pool)),
        cron(lib::cron::Options{clock, options.sleeper, nullptr}) {
    // Called from the body because the callbacks and dependencies it hands over need the members
    // above to be initialised.
    startRegistration(options.timers);
  }

  // The order matters: the clean-up submits scope changes and the sweep calls registration, so
  // cron stops first. The executor is then drained while q and the logger its tasks use still
  // exist, and registration goes last.
  ~fingerprintService() override {
    cron.Stop();
    executor->Drain();
    registration.reset();
  }

  // Separate from the constructor so that a refused schedule can be returned as an error. The
  // factory calls it once, after the pool is loaded.
  lib::Error StartCleanup() {
    // The clean-up runs on the scheduler's thread, one run at a time.
    auto added = cron.AddFunc("@every 1h", [this](const lib::Context& c) { cleanUnassignedFingerprint(c); });
    if (!added) return added.error();
    // Finished and expired capture sessions leave the store.
    auto sweep = cron.AddFunc("@every 1m", [this](const lib::Context&) { registration->Sweep(); });
    if (!sweep) return sweep.error();
    // Started only when both jobs are registered, so an error above leaves no half-equipped
    // scheduler running.
    cron.Start();
    return {};
  }

  // ---- assignment

  lib::Error AssignFingerprint(const lib::Context& ctx, const std::string& uniqueId, const std::string& subjectId,
                               const std::string& subjectType) override {
    // The two flags: prints need not exist as rows, and a print held by another subject is
    // refused, not moved.
    return assign(ctx, {uniqueId}, subjectId, subjectType, false, false);
  }

  lib::Error AssignFingerprints(const lib::Context& ctx, const std::vector<std::string>& uniqueIds,
                                const std::string& subjectId, const std::string& subjectType,
                                bool forceTransfer) override {
    // The list form insists that each named print exists. With forceTransfer, a print held by
    // someone else changes hands; without it, one such print fails the whole list.
    return assign(ctx, uniqueIds, subjectId, subjectType, true, forceTransfer);
  }

  // Removes the assignment but keeps the print and its fp id. A print left without a holder
  // becomes a candidate for the hourly clean-up at once if it was created longer ago than the
  // grace, since the age counts from creation and not from the deassignment.
  lib::Error DeassignByFingerprintId(const lib::Context& ctx, const std::string& uniqueId) override {
    l->Infof("[DeassignByFingerprintId] deassigning fingerprint: %v", uniqueId);
    auto& ua = q.UserAsset;
    // The row is read before the delete because its subject is needed afterwards, to decide about
    // the scope.
    auto row = ua.WithContext(ctx).Where(ua.AssetId.Eq(uniqueId), ua.Type.Eq(kKind)).First();
    if (!row) {
      // Nothing to remove counts as success, so the call can be repeated.
      if (lib::Is(row.error(), data::query::ErrRecordNotFound())) {
        l->Infof("[DeassignByFingerprintId] fingerprint not assigned: %v", uniqueId);
        return {};
      }
      l->Warnf("[DeassignByFingerprintId] get user asset failed: %v", row.error());
      return radidiError(row.error());
    }
    auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(uniqueId), ua.Type.Eq(kKind)).Delete();
    if (!n) {
      l->Warnf("[DeassignByFingerprintId] delete user asset failed: %v", n.error());
      return radidiError(n.error());
    }
    l->Infof("[DeassignByFingerprintId] deassigned fingerprint: %v from user: %v", uniqueId, row->UserID);
    // A row may have no subject; then there is no one whose scope could be withdrawn.
    if (!row->UserID.empty()) deleteAssignmentIfLast(row->UserID);
    return {};
  }

  // ---- pool

  lib::Error CleanIDPoolInTest() override {
    // The new pool is built before the lock is taken, and a failure leaves the old one in place.
    // Callers that already hold the old pool go on using it. The fresh pool knows nothing of the
    // stored prints until ReloadIDPool runs.
    auto fresh = NewFpIdPool(kFingerprintIDPoolLimit);
    if (!fresh) return fresh.error();
    std::lock_guard<std::mutex> lock(poolMu);
    idPool = *fresh;
    return {};
  }

  // Rebuilds the pool's state from the table, soft-deleted rows included, because they alone
  // remember which version an index last had. A single stored fp id out of range aborts the reload
  // before the pool is touched.
  lib::Error ReloadIDPool(const lib::Context& ctx) override {
    auto& f = q.UserAssetFingerprint;
    auto rows = f.WithContext(ctx)
                    .Unscoped()
                    .Select(std::vector<data::query::Field>{f.ID, f.FpId, f.DeletedAt})
                    .Order(f.ID.Asc())
                    .Find();
    if (!rows) return rows.error();
    // Live rows hold their indices; an index held only by deleted rows is
    // free and comes back under the version after its latest deleted row's.
    std::vector<FpId> used;
    // Indices held by a live row. An index can appear in both collections, as when its print was
    // deleted and the index was handed out again; the live row then wins in the loop further down.
    std::set<int> live;
    std::map<int, std::pair<data::query::Timestamp, int>> deleted;  // index -> (deleted at, version)
    for (const auto& r : *rows) {
      auto id = toFpId(r.FpId);
      if (!id) return id.error();
      if (!r.DeletedAt) {
        used.push_back(*id);
        live.insert(FpIdIndex(*id));
        continue;
      }
      // Keeps the latest deletion per index. With index 7 deleted at 10:00 as version 1 and at
      // 11:00 as version 2, version 2 stays. On equal times the higher row id wins, because rows
      // arrive in id order and the comparison is >=.
      auto [it, added] = deleted.try_emplace(FpIdIndex(*id), *r.DeletedAt, FpIdVersion(*id));
      if (!added && *r.DeletedAt >= it->second.first) it->second = {*r.DeletedAt, FpIdVersion(*id)};
    }
    // The next version is the latest one plus one, wrapped by the modulo: after version 2 comes 3,
    // and after kFpIdVersions - 1 comes 0. Without the step, a reused index would give a new print
    // the very fp id of the deleted one.
    std::map<int, uint8_t> freeVersions;
    for (const auto& [index, latest] : deleted)
      if (!live.contains(index)) freeVersions[index] = static_cast<uint8_t>((latest.second + 1) % kFpIdVersions);
    return pool()->Load(used, freeVersions);
  }

  // ---- records

  lib::Error CreateFingerprint(const lib::Context& ctx, const CreateFingerprintRequest& req) override {
    return createFingerprint(q, ctx, req);
  }

  // Returns one print with its template. With containsDeleted, soft-deleted rows are searched too,
  // so a print can still be read after its deletion.
  lib::Result<FingerprintData> GetFingerprint(const lib::Context& ctx, const std::string& uniqueId,
                                              bool containsDeleted) override {
    auto& f = q.UserAssetFingerprint;
    auto d = f.WithContext(ctx).Where(f.UniqueId.Eq(uniqueId));
    if (containsDeleted) d = std::move(d).Unscoped();
    auto row = d.First();
    if (!row) {
      // Absence gets its own code, so that callers can tell it from a failed query.
      if (lib::Is(row.error(), data::query::ErrRecordNotFound()))
        return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "fingerprint not found"));
      return lib::Fail(radidiError(row.error()));
    }
    auto fp = toFpId(row->FpId);
    if (!fp) return lib::Fail(radidiError(fp.error()));
    FingerprintData out;
    out.ID = row->ID;
    out.UniqueId = row->UniqueId;
    out.Data = row->Data.String();
    out.FpId = *fp;
    out.CreatedAt = toTimePoint(row->CreatedAt);
    out.UpdatedAt = toTimePoint(row->UpdatedAt);
    return out;
  }

  lib::Error DeleteFingerprint(const lib::Context& ctx, const std::string& uniqueId, bool autoDelete) override {
    // Without a cut-off date the print goes even if someone holds it; its assignment rows go with
    // it.
    return deletePrint(ctx, uniqueId, autoDelete, std::nullopt);
  }

  // Joins two reads in memory: the prints, then their holders. The reads share no transaction, so
  // a change of holder between them shows in the answer. A print without an assignment is listed
  // with an empty UserId, and one unreadable fp id fails the whole list.
  lib::Result<std::vector<Fingerprint>> ListFingerprint(const lib::Context& ctx, bool includeData) override {
    auto& f = q.UserAssetFingerprint;
    auto d = f.WithContext(ctx).Order(f.ID.Asc());
    // Templates are the bulk of a row: not read when not answered.
    if (!includeData) d = std::move(d).SelectAllBut(std::vector<data::query::Field>{f.Data});
    auto rows = d.Find();
    if (!rows) return lib::Fail(radidiError(rows.error()));
    std::vector<Fingerprint> out;
    // No prints means no holders to look up, so the second query is skipped.
    if (rows->empty()) return out;
    // The holders of the live prints, named by a sub-query: every print's id
    // as a list argument would have the statement planned anew on each call.
    auto live = f.WithContext(ctx).Select(std::vector<data::query::Field>{f.UniqueId});
    auto& ua = q.UserAsset;
    auto holders = ua.WithContext(ctx)
                       .Select(std::vector<data::query::Field>{ua.AssetId, ua.UserID, ua.UserType})
                       .Where(ua.Type.Eq(kKind), data::query::Columns({ua.AssetId}).In(live.SubQuery()))
                       .Order(ua.ID.Asc())
                       .Find();
    if (!holders) return lib::Fail(radidiError(holders.error()));
    // Keyed by views of the holders' own ids: no copy of an id per holder.
    std::unordered_map<std::string_view, const data::model::UserAsset*> byAsset;
    // The map holds views and pointers into *holders, which therefore must stay alive and
    // unchanged until the loop below ends.
    byAsset.reserve(holders->size());
    // Holders come in id order and a later one replaces an earlier one, so of two rows for a print
    // the one with the higher id is shown, as in subjectsWhere.
    for (const auto& h : *holders) byAsset.insert_or_assign(std::string_view(h.AssetId), &h);
    out.reserve(rows->size());
    for (auto& r : *rows) {
      // The lookup has to come before the move of UniqueId on the next statement; afterwards the
      // key would be gone. The iterator stays good, since it refers to the holders' strings and
      // not to this row's.
      const auto it = byAsset.find(r.UniqueId);
      // The rows are this call's own: their texts move, not copied.
      auto item = toFingerprint(r, std::move(r.UniqueId));
      if (!item) return lib::Fail(radidiError(item.error()));
      if (it != byAsset.end()) {
        item->UserId = it->second->UserID;
        item->UserType = it->second->UserType;
      }
      // The template is optional in the row; a print without one keeps the default Data.
      if (includeData && r.Data.Data) item->Data = std::move(*r.Data.Data);
      out.push_back(std::move(*item));
    }
    return out;
  }

  // The answer follows the prints' row order, not the order of uniqueIds. Unknown ids are left out
  // without an error and a repeated id appears once. Unlike ListFingerprint, it fills UserId but
  // not UserType.
  lib::Result<std::vector<Fingerprint>> ListFingerprintsByUniqueIds(const lib::Context& ctx,
                                                                    const std::vector<std::string>& uniqueIds) override {
    auto rows = printsIn(ctx, uniqueIds);
    if (!rows) return lib::Fail(rows.error());
    std::vector<std::string> found;
    // Holders are looked up just for the prints that were found, not for each id asked for.
    for (const auto& r : *rows) found.push_back(r.UniqueId);
    auto byAsset = subjectsWhere(ctx, q.UserAsset.AssetId.In(found));
    if (!byAsset) return lib::Fail(byAsset.error());
    return withSubjects(*rows, *byAsset);
  }

  // Goes the other way round from the lookup by unique id: assignments first, then their prints.
  // An assignment whose print is no longer live drops out at the second query.
  lib::Result<std::vector<Fingerprint>> ListFingerprintsByUserIds(const lib::Context& ctx,
                                                                  const std::vector<std::string>& userIds) override {
    auto byAsset = subjectsWhere(ctx, q.UserAsset.UserID.In(userIds));
    if (!byAsset) return lib::Fail(byAsset.error());
    std::vector<std::string> ids;
    ids.reserve(byAsset->size());
    // The map's keys are already distinct, so a print assigned twice is asked for once.
    for (const auto& [asset, user] : *byAsset) ids.push_back(asset);
    auto rows = printsIn(ctx, ids);
    if (!rows) return lib::Fail(rows.error());
    return withSubjects(*rows, *byAsset);
  }

  // Counts live prints only: the query is not Unscoped, so soft-deleted rows stay out.
  lib::Result<int64_t> GetFingerprintCount(const lib::Context& ctx) override {
    return q.UserAssetFingerprint.WithContext(ctx).Count();
  }

  // Stamps one print, or each print of a user. UniqueId takes precedence when both are given, and
  // an empty string counts as not given. An id that matches no row is no error, since the number
  // of changed rows is not examined.
  lib::Error UpdateFingerprintLastActivity(const lib::Context& ctx,
                                           const UpdateCredentialLastActivityParams& params) override {
    std::vector<std::string> ids;
    if (params.UniqueId && !params.UniqueId->empty()) {
      ids.push_back(*params.UniqueId);
    } else if (params.UserId && !params.UserId->empty()) {
      auto& ua = q.UserAsset;
      auto found = ua.WithContext(ctx).Where(ua.UserID.Eq(*params.UserId), ua.Type.Eq(kKind)).Pluck(ua.AssetId);
      if (!found) {
        l->Warnf("resolve fingerprint by user_id failed: %v", found.error());
        return found.error();
      }
      ids = std::move(*found);
    } else {
      return lib::NewError("one of unique_id or user_id is required for fingerprint");
    }
    // A user without prints is a normal case and ends in success, with no update sent.
    if (ids.empty()) return {};
    auto& f = q.UserAssetFingerprint;
    auto n = f.WithContext(ctx).Where(f.UniqueId.In(ids)).UpdateSimple({f.LastActivity.Value(params.LastActivity)});
    if (!n) {
      l->Warnf("UpdateFingerprintLastActivity failed: %v", n.error());
      return n.error();
    }
    return {};
  }

  // Stores a print with an fp id from the pool, then assigns it, in two separate steps with no
  // transaction around them. It queues no scope grant. If the assignment fails, the print remains
  // unassigned and the clean-up collects it once it is older than the grace.
  lib::Error TestAddFingerprint(const lib::Context& ctx, const std::string& data, const std::string& userId,
                                const std::string& userType) override {
    // One pointer serves the whole call: CleanIDPoolInTest may swap the pool meanwhile, and an id
    // must go back to the pool it came from.
    auto p = pool();
    auto fp = p->Acquire();
    if (!fp) return fp.error();
    auto uniqueId = lib::utils::NewUUID();
    if (!uniqueId) {
      lib::IgnoreError(p->ReleaseWithoutVer(*fp), "the id was never stored");
      return uniqueId.error();
    }
    CreateFingerprintRequest req;
    req.UniqueId = *uniqueId;
    req.Data = data;
    req.FpId = *fp;
    if (auto err = createFingerprint(q, ctx, req)) {
      // Nothing holds the id: it goes back as it was.
      lib::IgnoreError(p->ReleaseWithoutVer(*fp), "the id was never stored");
      return err;
    }
    // The stored print keeps its fp id even when the assignment fails.
    if (auto err = insertAssignment(q.WithContext(ctx), *uniqueId, userId, lib::UpperAscii(userType))) {
      l->Warnf("Failed to assign fingerprint to user: %v", err);
      return err;
    }
    return {};
  }

  // ---- the capture road
  lib::Error CancelRegistration(const lib::Context& ctx, const std::string& source,
                                const std::string& sessionId) override {
    // This and the capture calls below are forwarded unchanged. There is no null check because
    // registration is set in the constructor and reset only in the destructor.
    return registration->CancelRegistration(ctx, source, sessionId);
  }
  lib::Result<FingerprintSession> CreateSession(const std::string& deviceId, const std::string& deviceMac,
                                                const std::string& source, const std::string& userId,
                                                const std::string& userType, const std::string& siteId) override {
    return registration->CreateSession(deviceId, deviceMac, source, userId, userType, siteId);
  }
  lib::Result<FingerprintSessionResult> GetRegistrationResult(const lib::Context& ctx,
                                                              const std::string& sessionId) override {
    return registration->GetRegistrationResult(ctx, sessionId);
  }
  lib::Result<model::bo::device_bo::Devices> ListFingerprintDevices(const lib::Context& ctx,
                                                                   const std::string& source) override {
    return registration->ListFingerprintDevices(ctx, source);
  }
  lib::Error MarkSessionCancelled(const lib::Context& ctx, const std::string& sessionId) override {
    return registration->MarkSessionCancelled(ctx, sessionId);
  }
  lib::Error ReportRegistrationResult(const lib::Context& ctx, const std::string& sessionId, int64_t progress,
                                      const std::string& message, const std::string& data,
                                      const std::string& result) override {
    return registration->ReportRegistrationResult(ctx, sessionId, progress, message, data, result);
  }
  lib::Error StartRegistration(const lib::Context& ctx, const std::string& source, const std::string& deviceMac,
                               const std::string& userId, int64_t fpId, const std::string& sessionId) override {
    return registration->StartRegistration(ctx, source, deviceMac, userId, fpId, sessionId);
  }

 private:
  // Wires the capture helper to this service. The scope callback goes through the same per-user
  // queue as assign and deletePrint, so a grant after a capture keeps its place among the user's
  // other changes.
  void startRegistration(lib::utils::TimersPtr timers) {
    // Sessions are optional for the caller. A store created here uses the service's clock, so a
    // clock passed in the options governs session times as well.
    if (!sessions) sessions = NewFingerprintSessions({clock, nullptr});
    RegistrationDeps deps;
    deps.sessions = sessions;
    deps.dorvikAPI = dorvikAPI;
    deps.registry = registry;
    deps.eventPub = eventPub;
    deps.q = q;
    deps.timers = std::move(timers);
    // Hands over a way to ask for the pool and not the pool itself; a stored pointer would go
    // stale when CleanIDPoolInTest replaces it.
    deps.pool = [this] { return pool(); };
    deps.grantScope = [this](const std::string& userId) { addAssignmentLater(userId); };
    registration = std::make_unique<FingerprintRegistration>(std::move(deps));
  }

  // The lock covers just the copying of the pointer. The returned share keeps the pool alive for
  // its user even if it is replaced in the meantime.
  std::shared_ptr<FpIdPool> pool() {
    std::lock_guard<std::mutex> lock(poolMu);
    return idPool;
  }

  // Takes the fp id as given and does not touch the pool: a caller that acquired the id must give
  // it back when this fails, as TestAddFingerprint does.
  lib::Error createFingerprint(const data::query::Query& root, const lib::Context& ctx,
                               const CreateFingerprintRequest& req) {
    l->Infof("Creating fingerprint for uniqueId: %s, fpId: %d", req.UniqueId, req.FpId);
    data::model::UserAssetFingerprint row;
    row.UniqueId = req.UniqueId;
    row.Data.Data = req.Data;
    row.FpId = req.FpId;
    if (auto err = root.UserAssetFingerprint.WithContext(ctx).Create(row)) {
      l->Warnf("Failed to create fingerprint: %v", err);
      return radidiError(err);
    }
    l->Infof("Fingerprint created successfully with ID: %d", row.ID);
    return {};
  }

  // Writes through root, so it joins the caller's transaction when given tx. It does not look for
  // an existing holder; that decision belongs to the caller. Errors come back unwrapped.
  lib::Error insertAssignment(const data::query::Query& root, const std::string& uniqueId,
                              const std::string& subjectId, const std::string& subjectType) {
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    data::model::UserAsset a;
    // The row's own id, newly made; the print is referred to by AssetId.
    a.UniqueID = *id;
    a.AssetId = uniqueId;
    a.Type = kKind;
    a.UserID = subjectId;
    a.UserType = subjectType;
    return root.UserAsset.Create(a);
  }

  // Deletes the print and its assignment rows in one transaction. The fp id
  // given back and announced is the one the soft-delete changed (a
  // concurrent rewrite may have moved the print to another slot), and only
  // the deleter that changed the row gives it back and announces. With
  // unclaimedBefore the print is locked and deleted only while it is still
  // unassigned and older than that: an assignment that committed after the
  // clean-up's listing keeps it.
  lib::Error deletePrint(const lib::Context& ctx, const std::string& uniqueId, bool autoDelete,
                         std::optional<data::query::Timestamp> unclaimedBefore) {
    l->Infof("Deleting fingerprint for uniqueId: %s", uniqueId);
    std::set<std::string> subjects;
    std::vector<data::model::UserAssetFingerprint> deleted;
    bool kept = false;
    auto err = q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      // The captured results are reset on entry, so that they describe this run of the body alone,
      // should it be run again.
      subjects.clear();
      deleted.clear();
      kept = false;
      auto& tf = tx.UserAssetFingerprint;
      auto& ua = tx.UserAsset;
      if (unclaimedBefore) {
        // The lock comes before the count of holders. assign locks the same row, so an assignment
        // has either committed and is counted below, or waits until this transaction ends. No row
        // here means the print is gone or not old enough, and both leave it alone.
        auto row = tf.Select(std::vector<data::query::Field>{tf.ID})
                       .Where(tf.UniqueId.Eq(uniqueId), tf.CreatedAt.Lt(*unclaimedBefore))
                       .Clauses("FOR UPDATE")
                       .First();
        if (!row) {
          if (!lib::Is(row.error(), data::query::ErrRecordNotFound())) return row.error();
          kept = true;
          return {};
        }
        // Rows with an empty subject count too, so a print with such a placeholder is kept.
        auto held = ua.Where(ua.AssetId.Eq(uniqueId), ua.Type.Eq(kKind)).Count();
        if (!held) return held.error();
        if (*held > 0) {
          kept = true;
          return {};
        }
      }
      if (auto n = tf.Where(tf.UniqueId.Eq(uniqueId)).Returning(&deleted, {tf.ID, tf.UniqueId, tf.FpId}).Delete(); !n) {
        l->Warnf("Failed to delete fingerprint: %v", n.error());
        return n.error();
      }
      // Another deleter was first, or the print never existed; the assignment rows are then left
      // untouched.
      if (deleted.empty()) return {};
      // The subjects are read before their rows are deleted, because the scope check after the
      // commit needs them.
      auto holders = ua.Where(ua.AssetId.Eq(uniqueId)).Pluck(ua.UserID);
      if (!holders) {
        l->Warnf("failed to get user asset: %v", holders.error());
        return holders.error();
      }
      for (auto& h : *holders)
        if (!h.empty()) subjects.insert(std::move(h));
      // Tests the rows and not subjects: a row with an empty subject adds nothing to the set but
      // still has to be deleted. Moving the strings out has not changed the vector's size.
      if (holders->empty()) return {};
      l->Infof("deleting user asset for fingerprint: %s", uniqueId);
      if (auto n = ua.Where(ua.AssetId.Eq(uniqueId)).Delete(); !n) {
        l->Warnf("failed to delete user asset: %v", n.error());
        return n.error();
      }
      return {};
    });
    // Up to here only the transaction has acted. The pool, the event and the scopes are touched
    // below, so a rollback has nothing outside the database to undo.
    if (err) return radidiError(err);
    if (kept) {
      l->Infof("fingerprint %s was claimed meanwhile, kept", uniqueId);
      return {};
    }
    if (deleted.empty()) {
      l->Infof("Fingerprint not found: %s", uniqueId);
      return {};
    }
    std::optional<FpId> announced;
    for (const auto& row : deleted) {
      auto fp = toFpId(row.FpId);
      // The row is already deleted, so an unreadable fp id is logged and skipped, and the
      // remaining steps still run.
      if (!fp) {
        l->Warnf("Failed to get fingerprint: %v", fp.error());
        continue;
      }
      // Given back only after the commit: released earlier, the id could be handed to a new print
      // while a rollback brings the old one back.
      lib::IgnoreError(pool()->Release(*fp), "a print loaded under another version keeps the pool's");
      if (!announced) announced = *fp;
    }
    Fingerprint event;
    event.UniqueId = uniqueId;
    // The event carries the first readable fp id, or 0 if no deleted row had one.
    event.FingerprintId = announced.value_or(0);
    event.Auto = autoDelete;
    // Published under a background context, so that the end of the caller's request does not reach
    // an event whose deletion has already committed.
    lib::IgnoreError(eventPub->Pub(lib::Context::Background(), event::models::kTopicFingerprintDelete, event),
                     "the publisher has logged it");
    for (const auto& subject : subjects) deleteAssignmentIfLast(subject);
    return {};
  }

  // Gives the prints to the subject. The print rows are locked first, in id
  // order, so that two assignments (or an assignment and a push or a
  // clean-up) of one print decide its holder one after the other; without a
  // row lock both would read "free" and both would write.
  lib::Error assign(const lib::Context& ctx, const std::vector<std::string>& uniqueIds, const std::string& subjectId,
                    const std::string& subjectType, bool requirePrints, bool forceTransfer) {
    // Stored and compared in upper case: "user" and "User" both become "USER", which the scope
    // grant below tests for.
    const std::string type = lib::UpperAscii(subjectType);
    std::vector<std::string> written;
    std::set<std::string> movedFrom;
    auto err = q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      written.clear();
      movedFrom.clear();
      auto& tf = tx.UserAssetFingerprint;
      auto locked = tf.Select(std::vector<data::query::Field>{tf.ID, tf.UniqueId})
                        .Where(tf.UniqueId.In(uniqueIds))
                        .Order(tf.ID.Asc())
                        .Clauses("FOR UPDATE")
                        .Find();
      if (!locked) return locked.error();
      if (requirePrints) {
        // Compared as a set because the caller may repeat an id: a, a, b names two prints and
        // locks two rows, while the list's length of 3 would wrongly refuse it. The second visit
        // to a in the loop finds the row just written and skips it.
        const std::set<std::string> named(uniqueIds.begin(), uniqueIds.end());
        if (locked->size() != named.size())
          return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "fingerprints not found");
      }
      auto& ua = tx.UserAsset;
      for (const auto& uniqueId : uniqueIds) {
        auto rows = ua.Where(ua.AssetId.Eq(uniqueId), ua.Type.Eq(kKind)).Order(ua.ID.Asc()).Find();
        if (!rows) return rows.error();
        // Sorts the print's live rows into three cases: held by this subject, held by another, or
        // without a subject. The first row of a kind is remembered, and the pointers stay valid
        // because rows lives to the end of this round.
        const data::model::UserAsset* empty = nullptr;
        const data::model::UserAsset* other = nullptr;
        bool own = false;
        for (const auto& r : *rows) {
          if (r.UserID.empty()) {
            if (!empty) empty = &r;
          } else if (r.UserID == subjectId) {
            own = true;
          } else if (!other) {
            other = &r;
          }
        }
        // Already held by this subject alone: nothing is written, and no scope grant is queued
        // either.
        if (own && !other) continue;
        if (other) {
          // Returning an error abandons the transaction, so prints handled earlier in the list are
          // not assigned either.
          if (!forceTransfer)
            return pkg::error::NewErrorResponse(pkg::error::CODE_ASSET_HAS_BIND_USER,
                                                "already assigned to " + other->UserID);
          l->Infof("fingerprint moves from %v to %v", other->UserID, subjectId);
          // Each former holder is collected, not just the first, since any of them may have lost
          // their last print.
          for (const auto& r : *rows)
            if (!r.UserID.empty() && r.UserID != subjectId) movedFrom.insert(r.UserID);
          // The transfer replaces every live row, so the print ends with one.
          if (auto n = ua.Where(ua.AssetId.Eq(uniqueId), ua.Type.Eq(kKind)).Delete(); !n) return n.error();
        } else if (empty) {
          // A live row without a subject (left by a synchronisation) is
          // filled, so that the print does not end with two live rows; only
          // while it is still empty.
          auto n = ua.Where(ua.ID.Eq(empty->ID), ua.UserID.Eq(""))
                       .UpdateSimple({ua.UserID.Value(subjectId), ua.UserType.Value(type)});
          if (!n) return n.error();
          // No row changed means someone filled it between the read and this update; the
          // assignment is refused instead of overwriting that subject.
          if (*n == 0)
            return pkg::error::NewErrorResponse(pkg::error::CODE_ASSET_HAS_BIND_USER,
                                                "fingerprint " + uniqueId + " was taken meanwhile");
          written.push_back(uniqueId);
          continue;
        }
        // Reached by a print without live rows and by a forced transfer that has just removed
        // them, so exactly one row results.
        if (auto e = insertAssignment(tx, uniqueId, subjectId, type)) return e;
        written.push_back(uniqueId);
      }
      return {};
    });
    if (err) {
      l->Warnf("[AssignFingerprint] create user asset failed: %v", err);
      // Passed on without radidiError, unlike in deletePrint: wrapping would replace the codes for
      // a missing print and for an existing holder with the general one.
      return err;
    }
    // Scope changes are queued after the commit, so a rolled-back assignment grants nothing.
    // Subjects of another type than USER get the print but no scope.
    for (const auto& uniqueId : written) {
      l->Infof("[AssignFingerprint] assign fingerprint: %v to user: %v", uniqueId, subjectId);
      if (!subjectId.empty() && type == "USER") addAssignmentLater(subjectId);
    }
    // Losing a print does not by itself cost the scope: the queued task counts what the former
    // holder still has.
    for (const auto& holder : movedFrom) deleteAssignmentIfLast(holder);
    return {};
  }

  // The live prints of those unique ids, without templates.
  lib::Result<std::vector<data::model::UserAssetFingerprint>> printsIn(const lib::Context& ctx,
                                                                      const std::vector<std::string>& ids) {
    auto& f = q.UserAssetFingerprint;
    auto rows = f.WithContext(ctx)
                    .SelectAllBut(std::vector<data::query::Field>{f.Data})
                    .Where(f.UniqueId.In(ids))
                    .Order(f.ID.Asc())
                    .Find();
    if (!rows) return lib::Fail(radidiError(rows.error()));
    return std::move(*rows);
  }

  // Asset id -> subject id of the live fingerprint assignment rows matching
  // cond; of several rows the last read wins.
  lib::Result<std::map<std::string, std::string>> subjectsWhere(const lib::Context& ctx, data::query::Expr cond) {
    auto& ua = q.UserAsset;
    auto holders = ua.WithContext(ctx)
                       .Select(std::vector<data::query::Field>{ua.AssetId, ua.UserID})
                       .Where(ua.Type.Eq(kKind), std::move(cond))
                       .Order(ua.ID.Asc())
                       .Find();
    if (!holders) return lib::Fail(radidiError(holders.error()));
    std::map<std::string, std::string> byAsset;
    // Rows arrive in id order and each overwrites the one before: with row 5 for u1 and row 9 for
    // u2 on the same print, the map ends with u2.
    for (auto& h : *holders) byAsset[h.AssetId] = std::move(h.UserID);
    return byAsset;
  }

  // For rows that must stay intact: the unique id is copied.
  lib::Result<Fingerprint> toFingerprint(const data::model::UserAssetFingerprint& r) const {
    return toFingerprint(r, r.UniqueId);
  }
  // Uses the uniqueId argument and must not read r.UniqueId, which ListFingerprint has moved into
  // that argument. Holder and template are left for the caller to fill in, and the range error
  // comes back unwrapped.
  lib::Result<Fingerprint> toFingerprint(const data::model::UserAssetFingerprint& r, std::string uniqueId) const {
    auto fp = toFpId(r.FpId);
    if (!fp) return lib::Fail(fp.error());
    Fingerprint out;
    out.UniqueId = std::move(uniqueId);
    out.FingerprintId = *fp;
    out.CreatedAt = toTimePoint(r.CreatedAt);
    out.LastActivity = r.LastActivity;
    return out;
  }

  // Keeps the order of rows. A print missing from byAsset stays in the list with an empty UserId;
  // an fp id out of range fails the list as a whole.
  lib::Result<std::vector<Fingerprint>> withSubjects(const std::vector<data::model::UserAssetFingerprint>& rows,
                                                     const std::map<std::string, std::string>& byAsset) const {
    std::vector<Fingerprint> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      auto item = toFingerprint(r);
      if (!item) return lib::Fail(radidiError(item.error()));
      if (auto it = byAsset.find(r.UniqueId); it != byAsset.end()) item->UserId = it->second;
      out.push_back(std::move(*item));
    }
    return out;
  }

  // ---- directory scopes, after the commit on the executor

  void addAssignmentLater(const std::string& userId) {
    // A failure is logged and not tried again; the assignment in the database stands regardless.
    // The task may use this because the destructor drains the executor first.
    submit(userId, [this, userId] {
      if (auto err = tovel_rpc_service::TovelAPIInstance()->AddAccessAssignment(lib::Context::Background(), userId,
                                                                               {kScope}))
        l->Warnf("failed to add fingerprint assignment: %v", err);
    });
  }

  // Withdraws the scope only when the subject holds no other live print.
  void deleteAssignmentIfLast(const std::string& userId) {
    // The count is taken when the task runs, not when it is queued. A user with prints A and B who
    // loses A still counts 1 and keeps the scope; after B is gone the count is 0 and the scope
    // goes. A print gained before the task runs saves the scope too.
    submit(userId, [this, userId] {
      auto& ua = q.UserAsset;
      auto held = ua.Where(ua.UserID.Eq(userId), ua.Type.Eq(kKind)).Count();
      // If the count fails the scope is left as it is: not knowing is no reason to withdraw it.
      if (!held) {
        l->Warnf("failed to delete fingerprint assignment: %v", held.error());
        return;
      }
      if (*held > 0) return;
      if (auto err = tovel_rpc_service::TovelAPIInstance()->RemoveAccessAssignment(lib::Context::Background(), userId,
                                                                                  {kScope}))
        l->Warnf("failed to delete fingerprint assignment: %v", err);
    });
  }

  // The scope changes of one user run one at a time in the order they were
  // queued, which is the order their transactions committed: a grant and a
  // withdrawal on two workers could otherwise reach the directory swapped,
  // leaving the scope of the earlier state. Different users run side by side.
  void submit(const std::string& userId, std::function<void()> task) {
    {
      // Held for the queue alone and released before Submit, so that other users' changes and
      // running tasks do not wait on the executor.
      std::lock_guard<std::mutex> lock(scopeMu);
      auto& queue = scopeQueues[userId];
      queue.push_back(std::move(task));
      // More than one entry means a runner has been submitted or is at work, since a task stays in
      // the queue while it runs. The first change gives size 1 and goes on to start a runner; a
      // second one arriving meanwhile gives size 2 and returns here.
      if (queue.size() > 1) return;  // the user's runner takes it
    }
    if (executor->Submit([this, userId] { runScopeQueue(userId); })) return;
    // No runner exists for this user, so what was queued behind this change
    // meanwhile would wait for ever: it is dropped with it.
    std::lock_guard<std::mutex> lock(scopeMu);
    // Looked up again because the lock was released in between, and the queue may have grown
    // since.
    auto it = scopeQueues.find(userId);
    if (it == scopeQueues.end()) return;
    l->Warnf("%d scope change(s) dropped: the executor is full", it->second.size());
    scopeQueues.erase(it);
  }

  // Runs the user's queue until it is empty; a task stays queued while it
  // runs, so that a new one does not start a second runner.
  void runScopeQueue(const std::string& userId) {
    // Takes the lock to fetch a task and again to remove it, but not while the task runs: a slow
    // directory call would otherwise block scope changes of all users.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(scopeMu);
        auto it = scopeQueues.find(userId);
        if (it == scopeQueues.end() || it->second.empty()) return;
        // Copied, so that the entry itself stays at the front as the sign that a runner is active.
        task = it->second.front();
      }
      // An exception must not skip the removal below. The entry would stay at the front with no
      // runner behind it, and later changes for this user would pile up after it unrun.
      try {
        task();
      } catch (const std::exception& e) {
        l->Warnf("panic: %v", e.what());
      }
      std::lock_guard<std::mutex> lock(scopeMu);
      // The entry is sure to exist: submit erases a queue only when no runner could be started,
      // and otherwise only this runner does.
      auto it = scopeQueues.find(userId);
      it->second.pop_front();
      // The emptiness test and the erase share one lock with the push in submit. A new change is
      // therefore either seen here and run in the next round, or finds no queue and starts a
      // runner of its own.
      if (it->second.empty()) {
        scopeQueues.erase(it);
        return;
      }
    }
  }

  // ---- the hourly clean-up of prints nobody claimed

  // Under the scheduler's context: its stop ends a statement that hangs.
  void cleanUnassignedFingerprint(const lib::Context& ctx) {
    auto& f = q.UserAssetFingerprint;
    // At 12:00 the cut-off is 11:30. An unassigned print from 11:29 goes now; one from 11:31 stays
    // until the run at 13:00. The same value is handed to deletePrint, so listing and deletion
    // judge age alike.
    const auto cutoff = std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now() - kUnassignedGrace);
    auto ids = f.WithContext(ctx).Where(f.CreatedAt.Lt(cutoff)).Order(f.ID.Asc()).Pluck(f.UniqueId);
    if (!ids) {
      l->Warnf("failed to get unique ids: %v", ids.error());
      return;
    }
    if (ids->empty()) return;
    auto& ua = q.UserAsset;
    // Assignment rows without a subject count as claims here as well, matching the check in
    // deletePrint.
    auto claimed = ua.WithContext(ctx).Where(ua.Type.Eq(kKind), ua.AssetId.In(*ids)).Pluck(ua.AssetId);
    if (!claimed) {
      l->Warnf("failed to get user assets: %v", claimed.error());
      return;
    }
    const std::set<std::string> held(claimed->begin(), claimed->end());
    std::vector<std::string> unclaimed;
    // Keeps the ids that have no claim. One that fails to delete below is only logged, the rest
    // are still tried, and the next run lists it again.
    for (auto& id : *ids)
      if (!held.contains(id)) unclaimed.push_back(std::move(id));
    l->Infof("cleaning %d unassigned fingerprints", unclaimed.size());
    // The listing above is only a candidate list: each delete checks again
    // under the print's row lock.
    for (const auto& id : unclaimed)
      if (auto err = deletePrint(ctx, id, true, cutoff)) l->Warnf("failed to delete fingerprint: %v", err);
  }

  lib::log::LoggerPtr l;
  FingerprintSessionsPtr sessions;
  std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvikAPI;
  RegistryPtr registry;
  std::shared_ptr<event::pub::EventPub> eventPub;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovel;  // held for the capture road
  data::query::Query q;
  // Declared before cron, whose constructor receives it; swapping the two would pass on an
  // uninitialised pointer.
  lib::ClockPtr clock;
  // Runs the scope queues. Tasks on it use q, the logger and the queues, hence the drain in the
  // destructor.
  std::shared_ptr<lib::utils::Executor> executor;
  std::mutex scopeMu;  // guards scopeQueues
  std::map<std::string, std::deque<std::function<void()>>> scopeQueues;  // user id -> changes not yet run
  std::mutex poolMu;  // guards the pointer; the pool locks itself
  std::shared_ptr<FpIdPool> idPool;
  lib::cron::Cron cron;

  // ---- the sets peers push, the hub's single prints and the pull (fingerprint_provision.cc)
 public:
  // Must be called before the service is handed out: the provisioning methods below use the
  // pointer without a null check. The callbacks lead back to this service's pool and scope queue,
  // so provisioned prints follow the same order per user as assigned ones.
  void StartProvisioning(std::shared_ptr<wrapper::prop::Props> props, lib::utils::TimersPtr timers) {
    FingerprintProvisionDeps deps;
    deps.q = q;
    // A plain pointer back to the owner. A shared one would form a cycle, and neither object would
    // ever be freed.
    deps.service = this;
    deps.pool = [this] { return pool(); };
    deps.grantScope = [this](const std::string& userId) { addAssignmentLater(userId); };
    deps.withdrawScopeIfLast = [this](const std::string& userId) { deleteAssignmentIfLast(userId); };
    deps.pub = eventPub;
    deps.users = tovel;
    deps.clock = clock;
    deps.timers = std::move(timers);
    deps.props = std::move(props);
    provisioning = std::make_unique<FingerprintProvision>(std::move(deps));
  }
  lib::Result<bool> ProvisionFingerprintData(const lib::Context& ctx, const ProvisionFingerprints& prints) override {
    return provisioning->ProvisionFingerprintData(ctx, prints);
  }
  lib::Result<PullFingerprintsResult> PullFingerprints(const lib::Context& ctx, const std::vector<int64_t>& fpIds,
                                                       std::optional<int64_t> count) override {
    return provisioning->PullFingerprints(ctx, fpIds, count);
  }
  lib::Result<bool> ProvisionNexilFingerprints(const lib::Context& ctx, const FingerprintForProvisons& prints) override {
    return provisioning->ProvisionNexilFingerprints(ctx, prints);
  }
  lib::Error CreateFingerprintIncrement(const lib::Context& ctx, const FingerprintIncrement& increment) override {
    return provisioning->CreateFingerprintIncrement(ctx, increment);
  }

 private:
  // The two helpers are declared last and so are destroyed before the members their callbacks
  // reach, such as the pool and the scope queues.
  std::unique_ptr<FingerprintProvision> provisioning;
  std::unique_ptr<FingerprintRegistration> registration;
};

}  // namespace

// Builds a service that is ready for use, or returns the first error. On a failure after
// construction the half-started service is destroyed when svc goes out of scope.
lib::Result<FingerprintServicePtr> NewFingerprintService(
    FingerprintSessionsPtr sessions, std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvikAPI, RegistryPtr registry,
    std::shared_ptr<event::pub::EventPub> eventPub, std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovel,
    FingerprintServiceOptions options) {
  auto pool = NewFpIdPool(kFingerprintIDPoolLimit);
  if (!pool) return lib::Fail(pool.error());
  // Copied out first because options is moved into the constructor below. The capture helper and
  // the provisioning thus share the same timers.
  auto provisionProps = options.props;
  auto provisionTimers = options.timers;
  auto svc = std::make_shared<fingerprintService>(std::move(sessions), std::move(dorvikAPI), std::move(registry),
                                                  std::move(eventPub), std::move(tovel), std::move(options),
                                                  std::move(*pool));
  svc->StartProvisioning(std::move(provisionProps), std::move(provisionTimers));
  // Loaded before anyone can get the service; an empty pool could hand out fp ids that stored
  // prints already hold.
  if (auto err = svc->ReloadIDPool(lib::Context())) return lib::Fail(err);
  // Comes after the reload because the clean-up gives fp ids back, and the pool must know them by
  // then.
  if (auto err = svc->StartCleanup()) return lib::Fail(err);
  return FingerprintServicePtr(svc);
}

}  // namespace service::fingerprint_service
