/*
 * Runs fingerprint enrolment: a session reserves an fp id from the pool, a back end chosen by
 * source drives the device, and reports move the session on until its template is stored. The
 * session store decides each state change and answers whether this call made it, so of several
 * competing calls one does the follow-up work. Fp ids return to the pool through a releaser
 * installed in the store. Cancelled sessions wait in a queue that one shared timer works off.
 */
#include "internal/service/fingerprint_service/fingerprint_registration.h"

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/error/error.h"
#include "internal/service/device_service/standard_device_service.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/utils.h"

namespace service::fingerprint_service {
namespace {

namespace perr = pkg::error;

constexpr char kResultFailed[] = "failed";
// Both the asset type written to assignment rows and the feature that devices are filtered by, so
// changing it affects stored data as well as the listing.
constexpr char kFeature[] = "fingerprint";
// A cancelled session stays readable this long.
constexpr std::chrono::seconds kCancelledRemoval{30};

lib::Error sessionNotFound() { return perr::NewErrorResponse(perr::CODE_FINGERPRINT_SESSION_NOT_FOUND, "session not found"); }

}  // namespace

FingerprintRegistration::FingerprintRegistration(RegistrationDeps deps)
    : l(lib::log::NewForSubModule("fingerprint_service")), d(std::move(deps)) {
  // The default must be in place before removals copies the pointer below.
  if (!d.timers) d.timers = lib::utils::NewTimers();
  removals = std::make_shared<Removals>();
  removals->sessions = d.sessions;
  removals->timers = d.timers;
  // The pool locks itself; the store calls this with its own lock released.
  d.sessions->SetReleaser([pool = d.pool](int64_t fpId) {
    // The pool is fetched at each release, so the id goes to the one current at that time. Only
    // the low 16 bits are passed on: 65538 (0x10002) is given back as 2.
    lib::IgnoreError(pool()->ReleaseWithoutVer(static_cast<FpId>(fpId & 0xffff)),
                     "an id the pool no longer holds is free already");
  });
}

// The store is shared and can outlive this object; without the reset it would go on calling the
// pool function captured above.
FingerprintRegistration::~FingerprintRegistration() { d.sessions->SetReleaser(nullptr); }

lib::Result<FingerprintSession> FingerprintRegistration::CreateSession(const std::string& deviceId,
                                                                       const std::string& deviceMac,
                                                                       const std::string& source,
                                                                       const std::string& userId,
                                                                       const std::string& userType,
                                                                       const std::string& siteId) {
  // Fetched once, so that an id is given back to the same pool it came from if the session cannot
  // be made.
  auto pool = d.pool();
  auto fp = pool->Acquire();
  if (!fp) {
    l->Warnf("Failed to acquire fingerprint ID: %v", fp.error());
    return lib::Fail(perr::NewErrorResponse(perr::CODE_USER_RADIDI_ERROR, fp.error().Text()));
  }
  auto s = d.sessions->CreateSession(deviceId, deviceMac, source, userId, userType, siteId, *fp,
                                     kDefaultSessionTimeout.count());
  if (!s) {
    // The releaser works for sessions in the store; here none was made, so the id would stay held
    // without this call.
    lib::IgnoreError(pool->ReleaseWithoutVer(*fp), "no session holds the id");
    l->Warnf("Failed to create fingerprint session: %v", s.error());
    return lib::Fail(perr::NewErrorResponse(perr::CODE_USER_RADIDI_ERROR, s.error().Text()));
  }
  l->Infof("CreateSession %v, deviceId: %v, deviceMac: %v, userId: %v, source: %v", s->SessionId, deviceId, deviceMac,
           userId, source);
  return s;
}

lib::Error FingerprintRegistration::StartRegistration(const lib::Context& ctx, const std::string& source,
                                                      const std::string& deviceMac, const std::string& userId,
                                                      int64_t fpId, const std::string& sessionId) {
  l->Infof("Starting fingerprint registration for user: %s, device: %s, fpId: %d", userId, deviceMac, fpId);
  // A null registry is answered like an unknown source.
  auto backEnd = d.registry ? d.registry->GetService(source) : nullptr;
  if (!backEnd) return lib::NewError("fingerprint service not found, source: " + source);
  return backEnd->RegisterFingerprint(ctx, deviceMac, sessionId, userId, fpId);
}

lib::Result<FingerprintSessionResult> FingerprintRegistration::GetRegistrationResult(const lib::Context&,
                                                                                     const std::string& sessionId) {
  // Applies a due expiry before reading, so a poll does not depend on Sweep having run.
  auto c = d.sessions->ExpireIfDue(sessionId);
  if (!c.found) return lib::Fail(sessionNotFound());
  auto r = ResultOf(c.after);
  r.AssetId.clear();  // this view leaves it out
  return r;
}

lib::Error FingerprintRegistration::CancelRegistration(const lib::Context& ctx, const std::string& source,
                                                       const std::string& sessionId) {
  l->Infof("Cancelling fingerprint registration session: %s", sessionId);
  auto s = d.sessions->GetSession(sessionId);
  if (!s) return sessionNotFound();
  auto backEnd = d.registry ? d.registry->GetService(source) : nullptr;
  if (!backEnd) return lib::NewError("fingerprint service not found");
  // The device comes first: if its back end refuses, the session is not cancelled here and the
  // caller can try again.
  if (auto err = backEnd->CancelFingerprintRegistration(ctx, s->DeviceMac, s->SessionId)) return err;
  return cancelSession(sessionId);
}

// Cancels the session without contacting the device, unlike CancelRegistration.
lib::Error FingerprintRegistration::MarkSessionCancelled(const lib::Context&, const std::string& sessionId) {
  l->Infof("Cancelling fingerprint registration session: %s", sessionId);
  if (!d.sessions->GetSession(sessionId)) return sessionNotFound();
  return cancelSession(sessionId);
}

lib::Error FingerprintRegistration::cancelSession(const std::string& sessionId) {
  auto c = d.sessions->Cancel(sessionId);
  if (!c.found) return sessionNotFound();
  // Cancelling a finished session succeeds and queues no second removal.
  if (!c.changed) {
    l->Infof("Fingerprint registration session %s with status %s is terminal, no need to cancel", sessionId,
             c.previousStatus);
    return {};
  }
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(removals->mu);
    // The clock is read under the mutex and the delay is fixed, so entries stay in order of due
    // time; removeDue relies on that when it looks only at the front.
    removals->due.emplace_back(d.sessions->Clock()->Monotonic() + kCancelledRemoval, sessionId);
    // Only the call that finds no timer armed starts one. With cancels at 0 s and 10 s, the first
    // arms the timer for 30 s and the second just joins the queue.
    arm = !std::exchange(removals->armed, true);
  }
  if (arm) schedule(removals, kCancelledRemoval);
  return {};
}

void FingerprintRegistration::schedule(const std::shared_ptr<Removals>& r, std::chrono::nanoseconds delay) {
  // Weak: a pending timer neither keeps the store alive nor the timers
  // (which hold it) in a cycle.
  r->timers->AfterFunc("fingerprint_session_removal", delay, [weak = std::weak_ptr<Removals>(r)] {
    if (auto r = weak.lock()) removeDue(r);
  });
}

// Removes the sessions that are due and re-arms for the next. In a run at 30 s with entries due at
// 30 s and 40 s, the first is deleted and the timer set for another 10 s.
void FingerprintRegistration::removeDue(const std::shared_ptr<Removals>& r) {
  std::vector<std::string> ids;
  std::optional<std::chrono::nanoseconds> next;
  {
    const auto now = r->sessions->Clock()->Monotonic();
    std::lock_guard<std::mutex> lock(r->mu);
    while (!r->due.empty() && r->due.front().first <= now) {
      ids.push_back(std::move(r->due.front().second));
      r->due.pop_front();
    }
    if (r->due.empty()) {
      // Cleared under the lock that saw the queue empty: a concurrent cancel is either found by
      // this run or starts its own timer, so no entry is stranded.
      r->armed = false;
    } else {
      next = r->due.front().first - now;
    }
  }
  // Deleted with the queue's mutex released, so cancels need not wait for the store.
  for (const auto& id : ids) r->sessions->DeleteSession(id);
  if (next) schedule(r, *next);
}

// A "failed" result is handled first, even if data came with it. Without data, only progress 100
// changes the session; with data, the template is stored whatever the progress.
lib::Error FingerprintRegistration::ReportRegistrationResult(const lib::Context& ctx, const std::string& sessionId,
                                                             int64_t progress, const std::string& message,
                                                             const std::string& data, const std::string& result) {
  l->Infof("Reporting fingerprint result for session: %s, progress: %d, result: %s", sessionId, progress, result);
  // This is a snapshot; another call may finish the session after it, which is why each change
  // below checks its own answer again.
  auto s = d.sessions->GetSession(sessionId);
  if (!s) return sessionNotFound();
  // A finished session takes no further report: a second template would be
  // stored under an fp id that is held or already handed back.
  auto finished = [&](const std::string& status) {
    // Answers success, so a device that repeats its report gets no error.
    l->Infof("Fingerprint registration session %s with status %s is already completed, no need to report result",
             sessionId, status);
    return lib::Error();
  };
  if (s->IsTerminal()) return finished(s->Status);
  if (result == kResultFailed) {
    auto c = d.sessions->Fail(sessionId, message);
    if (c.found && !c.changed) return finished(c.previousStatus);
    return {};
  }
  if (data.empty()) {
    if (progress == 100) {
      auto c = d.sessions->MarkCaptured(sessionId, message);
      if (c.found && !c.changed) return finished(c.previousStatus);
    }
    return {};
  }
  // Only the report that makes the switch to "UPLOADED" stores.
  auto c = d.sessions->ClaimUpload(sessionId, data);
  if (!c.found) return sessionNotFound();
  if (!c.changed) return finished(c.previousStatus);
  // The claim comes before the transaction, so two simultaneous reports cannot both store a print.
  if (auto err = storePrint(ctx, c.after)) {
    l->Warnf("Failed to save fingerprint to database: %v", err);
    // The claim has already switched the session; without this it would keep claiming an upload
    // that has no row.
    d.sessions->FailUpload(sessionId);
    return err;
  }
  // A print without a user gets no scope and no event.
  if (c.after.UserId.empty()) return {};
  // Reached only after the transaction succeeded, so no scope is granted for a print that was
  // rolled back.
  if (d.grantScope) d.grantScope(c.after.UserId);
  model::bo::fingerprint_bo::Fingerprint event;
  event.UniqueId = c.after.AssetId;
  event.FingerprintId = c.after.FpId;
  event.UserId = c.after.UserId;
  // The print is already stored, so a failed publication does not fail the report.
  if (d.eventPub)
    lib::IgnoreError(d.eventPub->Pub(ctx, event::models::kTopicFingerprintCreate, event),
                     "the publisher has logged it");
  return {};
}

// Writes the print and its assignment in one transaction: an error from either insert, or from
// making the UUID, leaves neither row.
lib::Error FingerprintRegistration::storePrint(const lib::Context& ctx, const FingerprintSession& s) {
  return d.q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    data::model::UserAssetFingerprint row;
    row.UniqueId = s.AssetId;
    row.Data.Data = s.Data;
    row.FpId = s.FpId;
    if (auto err = tx.UserAssetFingerprint.Create(row)) return err;
    if (s.UserId.empty()) return {};
    l->Infof("Assigning fingerprint to user: %s", s.UserId);
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    data::model::UserAsset a;
    a.UniqueID = *id;
    // The session's asset id is also the print's unique id, which ties the two rows together.
    a.AssetId = s.AssetId;
    a.Type = kFeature;
    a.UserID = s.UserId;
    a.UserType = s.UserType;
    return tx.UserAsset.Create(a);
  });
}

lib::Result<model::bo::device_bo::Devices> FingerprintRegistration::ListFingerprintDevices(const lib::Context& ctx,
                                                                                          const std::string& source) {
  l->Debugf("Listing fingerprint devices from source: %s", source);
  // The platform's listing with the device service's filter: online, and
  // marked in "features" or else in "featureFlags".
  return device_service::StandardDeviceService(d.dorvikAPI, nullptr, nullptr).ListDevices(ctx, source, kFeature);
}

// The removal timer does not call this; it handles cancelled sessions only.
void FingerprintRegistration::Sweep() { d.sessions->Sweep(); }

}  // namespace service::fingerprint_service
