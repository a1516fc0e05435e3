/*
 * Tracks each fingerprint capture from creation to a finished status and gives its fp id back when
 * no stored print needs it. Updates of a single record go through change, which runs a lambda
 * under the exclusive lock and then calls the releaser with the lock dropped; CreateSession and
 * the clean-up passes walk the map themselves but follow the same order. On the upload path
 * ClaimUpload takes the session first, and FailUpload reverses that if saving goes wrong. Sweep
 * has to be called from outside, since no timer or thread runs here.
 */
#include "internal/service/fingerprint_service/fingerprint_sessions.h"

#include "lib/log/logger.h"
#include "lib/utils/utils.h"

namespace service::fingerprint_service {

bool IsTerminalStatus(const std::string& status) {
  return status == kSessionUploaded || status == kSessionFailed || status == kSessionCancelled;
}

FingerprintSessionResult ResultOf(const FingerprintSession& s) {
  FingerprintSessionResult r;
  r.AssetId = s.AssetId;
  r.SessionId = s.SessionId;
  r.Status = s.Status;
  r.Progress = s.Progress;
  r.LastUpdate = s.LastUpdate;
  r.Message = s.Message;
  r.Data = s.Data;
  return r;
}

bool FingerprintSession::IsTerminal() const { return IsTerminalStatus(Status); }

// The deadline itself still counts as open: with a 120 s time-out, a session created at 1000 s is
// live at 1120 s and expired just after.
bool FingerprintSession::IsExpired(std::chrono::steady_clock::time_point now) const { return now > Deadline; }

FingerprintSessions::FingerprintSessions(FingerprintSessionsOptions options)
    : clock_(options.clock ? std::move(options.clock) : lib::SystemClock()),
      newUUID_(options.newUUID ? std::move(options.newUUID) : [] { return lib::utils::NewUUID(); }),
      l(lib::log::NewForSubModule("fingerprint_sessions")) {}

// A release already under way works on its own copy, so the old releaser may still be called
// shortly after this returns.
void FingerprintSessions::SetReleaser(Releaser releaser) {
  std::lock_guard<std::mutex> lock(releaserMu);
  releaser_ = std::move(releaser);
}

lib::Result<FingerprintSession> FingerprintSessions::CreateSession(const std::string& deviceId,
                                                                   const std::string& deviceMac,
                                                                   const std::string& source,
                                                                   const std::string& userId,
                                                                   const std::string& userType,
                                                                   const std::string& siteId, int64_t fpId,
                                                                   int64_t timeoutSeconds) {
  // Both ids are drawn before the lock is taken and before older sessions are touched, so a
  // failure here leaves the device's current session running.
  auto sessionId = newUUID_();
  if (!sessionId) return lib::Fail(sessionId.error());
  auto assetId = newUUID_();
  if (!assetId) return lib::Fail(assetId.error());
  FingerprintSession s;
  s.SessionId = std::move(*sessionId);
  s.AssetId = std::move(*assetId);
  const auto timeout = timeoutSeconds > 0 ? std::chrono::seconds(timeoutSeconds) : kDefaultSessionTimeout;
  s.LastUpdate = clock_->Now();
  s.CreatedAt = s.LastUpdate;
  s.TimeoutAt = s.LastUpdate + timeout;
  // Deadline is fixed here from the same reading as Touched. Later changes move Touched only, so
  // progress reports do not extend the time-out.
  s.Touched = clock_->Monotonic();
  s.Deadline = s.Touched + timeout;
  s.DeviceId = deviceId;
  s.DeviceMac = deviceMac;
  s.UserId = userId;
  s.UserType = userType;
  s.SiteId = siteId;
  s.FpId = fpId;
  s.Source = source;
  s.Status = kSessionPending;
  s.Message = kMsgSessionCreated;
  std::vector<int64_t> freed;
  std::vector<std::string> ended;
  {
    // Removing the device's old sessions and adding the new one share one lock hold. If two
    // creations for a device race, the later one finds and ends the earlier, so one session
    // remains.
    std::unique_lock lock(mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto& old = it->second;
      if (old.DeviceId != deviceId || old.DeviceMac != deviceMac) {
        ++it;
        continue;
      }
      // A stored print keeps its fp id; a finished session gave its own back.
      if (!old.IsTerminal())
        if (auto fp = claimRelease(old)) freed.push_back(*fp);
      // The id is copied before the erase because erasing destroys the key it refers to.
      ended.push_back(it->first);
      it = sessions.erase(it);
    }
    sessions[s.SessionId] = s;
  }
  // The lock is gone by now, so a releaser that calls back into the store does not deadlock.
  release(freed);
  for (const auto& id : ended) l->Infof("Session %s ended by a new session on its device", id);
  l->Infof("Created fingerprint session: %s for device: %s, user: %s, fpId: %d", s.SessionId, deviceId, userId, fpId);
  return s;
}

std::optional<FingerprintSession> FingerprintSessions::GetSession(const std::string& sessionId) const {
  std::shared_lock lock(mu);
  auto it = sessions.find(sessionId);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

// fn runs with mu held exclusively, so it must not call a method that locks mu; touch and
// claimRelease take no lock and are fine. For an unknown id fn is not run, and the result keeps
// found and changed false.
SessionChange FingerprintSessions::change(const std::string& sessionId,
                                          const std::function<void(FingerprintSession&, SessionChange&)>& fn) {
  SessionChange out;
  {
    std::unique_lock lock(mu);
    auto it = sessions.find(sessionId);
    if (it == sessions.end()) return out;
    out.found = true;
    out.previousStatus = it->second.Status;
    fn(it->second, out);
    // The copy is taken even when fn declined to act, so a caller with changed false still sees
    // the record as it stands.
    out.after = it->second;
  }
  if (out.released) release({*out.released});
  return out;
}

// Needs mu held exclusively by the caller, as it writes to the record.
void FingerprintSessions::touch(FingerprintSession& s) const {
  s.LastUpdate = clock_->Now();
  s.Touched = clock_->Monotonic();
}

// The flag makes repeated endings harmless: for fp id 7 the first call returns 7, and later calls
// return nothing whatever status the session moves to. The caller must hold mu exclusively.
std::optional<int64_t> FingerprintSessions::claimRelease(FingerprintSession& s) {
  if (s.Released) return std::nullopt;
  s.Released = true;
  return s.FpId;
}

void FingerprintSessions::release(const std::vector<int64_t>& ids) {
  // The releaser is copied out so that it runs with neither mutex held; it may even call
  // SetReleaser.
  Releaser r;
  {
    std::lock_guard<std::mutex> lock(releaserMu);
    r = releaser_;
  }
  // With no releaser set the ids are dropped. Their sessions are already marked as released, so
  // setting one later does not bring them back.
  if (!r) return;
  for (auto id : ids) r(id);
}

void FingerprintSessions::UpdateProgress(const std::string& sessionId, int64_t progress, const std::string& message) {
  auto c = change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    s.Progress = progress;
    s.Message = message;
    touch(s);
    // A progress of 40 moves a pending session to capturing, while 0 or 100 is stored and leaves
    // it pending. Later statuses are not pulled back to capturing.
    if (s.Status == kSessionPending && progress > 0 && progress < 100) s.Status = kSessionCapturing;
    out.changed = true;
  });
  if (!c.found) {
    l->Warnf("Session not found: %s", sessionId);
    return;
  }
  l->Debugf("Updated session %s progress: %d%%, message: %s", sessionId, progress, message);
}

void FingerprintSessions::SetResult(const std::string& sessionId, const std::string& data) {
  auto c = change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    s.Data = data;
    s.Progress = 100;
    s.Status = kSessionUploaded;
    s.Message = kMsgRegistrationCompleted;
    touch(s);
    out.changed = true;
  });
  if (!c.found) {
    l->Warnf("Session not found: %s", sessionId);
    return;
  }
  l->Infof("Session %s completed successfully", sessionId);
}

SessionChange FingerprintSessions::SetStatus(const std::string& sessionId, const std::string& status,
                                             const std::string& message) {
  auto c = change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    // Must be worked out before the next line overwrites Status, or the test for an uploaded
    // session would see the new status instead of the old.
    const bool ends = (status == kSessionFailed || status == kSessionCancelled) && s.Status != kSessionUploaded;
    s.Status = status;
    if (!message.empty()) s.Message = message;
    touch(s);
    out.changed = true;
    // Only a print that was stored holds its fp id; an upload that failed
    // gives it back through FailUpload.
    if (ends) out.released = claimRelease(s);
  });
  if (!c.found) {
    l->Warnf("Session not found: %s", sessionId);
    return c;
  }
  l->Infof("Session %s status updated to: %s", sessionId, status);
  return c;
}

// Skips touch, so neither the last update shown nor the retention period moves. An unknown id is
// ignored silently.
void FingerprintSessions::SetActorId(const std::string& sessionId, const std::string& actorId) {
  change(sessionId, [&](FingerprintSession& s, SessionChange&) { s.ActorId = actorId; });
}

void FingerprintSessions::SetSource(const std::string& sessionId, const std::string& source) {
  change(sessionId, [&](FingerprintSession& s, SessionChange&) { s.Source = source; });
}

void FingerprintSessions::DeleteSession(const std::optional<FingerprintSession>& session) {
  if (!session) return;
  DeleteSession(session->SessionId);
}

// Does not call the releaser; a session has to be ended first, for example through Cancel or Fail,
// for its fp id to go back. An unknown id is a no-op.
void FingerprintSessions::DeleteSession(const std::string& sessionId) {
  {
    std::unique_lock lock(mu);
    sessions.erase(sessionId);
  }
  l->Infof("Deleted session: %s", sessionId);
}

// Leaves Touched alone, so retention still runs from the last real change. A session created at 0
// s with a 120 s time-out and never updated can fail at 121 s and be removed from 300 s on, not
// from 421 s.
int FingerprintSessions::CleanExpiredSessions() {
  std::vector<int64_t> freed;
  int n = 0;
  {
    const auto now = clock_->Monotonic();
    std::unique_lock lock(mu);
    for (auto& [id, s] : sessions) {
      if (s.IsTerminal() || !s.IsExpired(now)) continue;
      s.Status = kSessionFailed;
      s.Message = kMsgSessionTimeout;
      if (auto fp = claimRelease(s)) freed.push_back(*fp);
      ++n;
    }
  }
  release(freed);
  if (n > 0) l->Infof("Cleaned %d expired sessions", n);
  return n;
}

// The copies come in session id order, the order of the map, not in order of creation.
std::vector<FingerprintSession> FingerprintSessions::GetAllSessions() const {
  std::shared_lock lock(mu);
  std::vector<FingerprintSession> out;
  out.reserve(sessions.size());
  for (const auto& [id, s] : sessions) out.push_back(s);
  return out;
}

SessionChange FingerprintSessions::Cancel(const std::string& sessionId) {
  return change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    if (s.IsTerminal()) return;
    s.Status = kSessionCancelled;
    s.Message = kMsgCancelledByUser;
    touch(s);
    out.changed = true;
    out.released = claimRelease(s);
  });
}

// Unlike CleanExpiredSessions this touches the record, so the retention period starts again at the
// moment of expiry.
SessionChange FingerprintSessions::ExpireIfDue(const std::string& sessionId) {
  return change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    if (s.IsTerminal() || !s.IsExpired(clock_->Monotonic())) return;
    s.Status = kSessionFailed;
    s.Message = kMsgSessionTimeout;
    touch(s);
    out.changed = true;
    out.released = claimRelease(s);
  });
}

// The terminal test and the switch to uploaded happen under one lock hold. Of two racing uploads
// the second finds the session terminal and gets changed false. The fp id is kept, because the
// print is about to be stored under it.
SessionChange FingerprintSessions::ClaimUpload(const std::string& sessionId, const std::string& data) {
  auto c = change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    if (s.IsTerminal()) return;
    s.Data = data;
    s.Progress = 100;
    s.Status = kSessionUploaded;
    s.Message = kMsgRegistrationCompleted;
    touch(s);
    out.changed = true;
  });
  if (c.changed) l->Infof("Session %s completed successfully", sessionId);
  return c;
}

SessionChange FingerprintSessions::Fail(const std::string& sessionId, const std::string& message) {
  return change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    if (s.IsTerminal()) return;
    s.Status = kSessionFailed;
    if (!message.empty()) s.Message = message;
    touch(s);
    out.changed = true;
    out.released = claimRelease(s);
  });
}

// Captured is not a terminal status, so the session can still be uploaded, cancelled or time out
// afterwards.
SessionChange FingerprintSessions::MarkCaptured(const std::string& sessionId, const std::string& message) {
  return change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    if (s.IsTerminal()) return;
    s.Progress = 100;
    s.Message = message;
    s.Status = kSessionCaptured;
    touch(s);
    out.changed = true;
  });
}

SessionChange FingerprintSessions::ApplyReportStatus(const std::string& sessionId, int64_t progress,
                                                     const std::string& status, const std::string& message) {
  return change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    // Drops reports that arrive late: with the session at 60, a report of 40 is ignored and one of
    // 60 is accepted. The reported progress is only compared and not stored.
    if (progress < s.Progress || s.IsTerminal()) return;
    // A report carries no template, so it may not mark the session as uploaded.
    if (status.empty() || status == kSessionUploaded) return;
    const bool ends = status == kSessionFailed || status == kSessionCancelled;
    s.Status = status;
    if (!message.empty()) s.Message = message;
    touch(s);
    out.changed = true;
    if (ends) out.released = claimRelease(s);
  });
}

// Has no terminal test because the uploaded status it undoes is itself terminal, and such a test
// would turn every call into a no-op.
SessionChange FingerprintSessions::FailUpload(const std::string& sessionId) {
  return change(sessionId, [&](FingerprintSession& s, SessionChange& out) {
    s.Status = kSessionFailed;
    s.Message = kMsgFailedToSave;
    touch(s);
    out.changed = true;
    out.released = claimRelease(s);
  });
}

// Cleaning comes first so that overdue sessions give back their fp ids before their records can be
// erased. The count covers removed records, not those that were only marked failed.
int FingerprintSessions::Sweep() {
  CleanExpiredSessions();
  std::vector<std::string> removed;
  {
    const auto now = clock_->Monotonic();
    std::unique_lock lock(mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      const auto& s = it->second;
      // An age of exactly five minutes is enough. A record touched after now was read gives a
      // negative age and stays.
      if ((s.IsTerminal() || s.IsExpired(now)) && now - s.Touched >= kSessionRetention) {
        removed.push_back(it->first);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : removed) l->Debugf("Deleted session: %s", id);
  return static_cast<int>(removed.size());
}

FingerprintSessionsPtr NewFingerprintSessions(FingerprintSessionsOptions options) {
  return std::make_shared<FingerprintSessions>(std::move(options));
}

}  // namespace service::fingerprint_service
