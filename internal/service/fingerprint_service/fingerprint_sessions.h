// The store of fingerprint capture sessions, shared by the service, the
// capture commands and the back ends. Sessions live in memory only; a restart
// forgets them. One lock guards the map and every record: callers get copies,
// and every read-then-change runs as one step under the exclusive lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/model/bo/fingerprint_bo/session_result.h"
#include "lib/clock.h"
#include "lib/result.h"

namespace lib::log {
class Logger;
}

namespace service::fingerprint_service {

inline constexpr char kSessionPending[] = "PENDING";
inline constexpr char kSessionCapturing[] = "CAPTURING";
inline constexpr char kSessionCaptured[] = "CAPTURED";
inline constexpr char kSessionUploaded[] = "UPLOADED";
inline constexpr char kSessionFailed[] = "FAILED";
inline constexpr char kSessionCancelled[] = "CANCELLED";

inline constexpr char kMsgSessionCreated[] = "Session created";
inline constexpr char kMsgRegistrationCompleted[] = "Registration completed";
inline constexpr char kMsgSessionTimeout[] = "Session timeout";
inline constexpr char kMsgCancelledByUser[] = "Cancelled by user";
inline constexpr char kMsgFailedToSave[] = "Failed to save fingerprint";

// The time-out a session gets when it is given none.
inline constexpr std::chrono::seconds kDefaultSessionTimeout{120};
// Finished and expired sessions leave the store this long after their last change.
inline constexpr std::chrono::minutes kSessionRetention{5};

// "UPLOADED", "FAILED" or "CANCELLED", byte for byte.
bool IsTerminalStatus(const std::string& status);

struct FingerprintSession {
  std::string AssetId;
  std::string SessionId;
  std::string DeviceId;
  std::string DeviceMac;
  std::string UserId;
  std::string UserType;
  int64_t FpId = 0;
  std::string Status;
  int64_t Progress = 0;
  std::string Message;
  std::string Data;  // the template; empty until stored
  std::chrono::system_clock::time_point LastUpdate{};
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point TimeoutAt{};
  // Expiry and retention are measured on the monotonic clock, so that a
  // wall clock stepped back does not hold a session open by the step.
  std::chrono::steady_clock::time_point Deadline{};  // the time-out
  std::chrono::steady_clock::time_point Touched{};   // the last change
  std::string Source;
  std::string ActorId;
  std::string SiteId;
  // The fp id went back to the pool; it never goes back twice.
  bool Released = false;

  // "UPLOADED", "FAILED" or "CANCELLED", byte for byte.
  bool IsTerminal() const;
  // Strictly after Deadline (now read from the monotonic clock).
  bool IsExpired(std::chrono::steady_clock::time_point now) const;
};

// The status view handed out of the service and the commands.
using FingerprintSessionResult = model::bo::fingerprint_bo::FingerprintSessionResult;

// The session's status view, copied at the moment of the call.
FingerprintSessionResult ResultOf(const FingerprintSession& s);

// What a status change did about the session's fp id.
struct SessionChange {
  bool found = false;
  bool changed = false;              // the change was made
  std::string previousStatus;        // before the change
  std::optional<int64_t> released;   // the fp id handed to the releaser by this change
  FingerprintSession after;          // the record once the step ran
};

struct FingerprintSessionsOptions {
  lib::ClockPtr clock;                                // null: the system clock
  std::function<lib::Result<std::string>()> newUUID;  // null: the cryptographic version-4 UUID
};

class FingerprintSessions {
 public:
  using Releaser = std::function<void(int64_t fpId)>;

  explicit FingerprintSessions(FingerprintSessionsOptions options = {});
  virtual ~FingerprintSessions() = default;

  // Gives a session's fp id back whenever a change ends the session without a
  // stored print; it is called after the store's lock is released.
  void SetReleaser(Releaser releaser);
  lib::ClockPtr Clock() const { return clock_; }

  // A new "PENDING" session under fresh session and asset ids; timeoutSeconds
  // of 0 or less means 120 s. It ends the earlier sessions of the same device
  // (device id and MAC): they leave the store, and those still open give
  // their fp ids back, so a client that retries cannot fill the pool. Fails
  // only when no id can be drawn, and then nothing changes.
  lib::Result<FingerprintSession> CreateSession(const std::string& deviceId, const std::string& deviceMac,
                                                const std::string& source, const std::string& userId,
                                                const std::string& userType, const std::string& siteId, int64_t fpId,
                                                int64_t timeoutSeconds);
  // A copy of the session; none when the id is unknown.
  std::optional<FingerprintSession> GetSession(const std::string& sessionId) const;
  // Progress and message (also when empty); a "PENDING" session with a
  // progress strictly between 0 and 100 becomes "CAPTURING".
  void UpdateProgress(const std::string& sessionId, int64_t progress, const std::string& message);
  // Template, progress 100, "UPLOADED", "Registration completed".
  void SetResult(const std::string& sessionId, const std::string& data);
  // The status, and the message when it is not empty. A session that becomes
  // "FAILED" or "CANCELLED" from any status but "UPLOADED" gives its fp id back.
  SessionChange SetStatus(const std::string& sessionId, const std::string& status, const std::string& message);
  void SetActorId(const std::string& sessionId, const std::string& actorId);
  void SetSource(const std::string& sessionId, const std::string& source);
  void DeleteSession(const std::optional<FingerprintSession>& session);
  void DeleteSession(const std::string& sessionId);
  // Each expired session that is not terminal becomes "FAILED", "Session
  // timeout" (last update unchanged) and gives its fp id back. The count.
  int CleanExpiredSessions();
  std::vector<FingerprintSession> GetAllSessions() const;

  // ---- the steps that test and change in one go

  // A session that is not terminal becomes "CANCELLED", "Cancelled by user".
  SessionChange Cancel(const std::string& sessionId);
  // An expired session that is not terminal becomes "FAILED", "Session timeout".
  SessionChange ExpireIfDue(const std::string& sessionId);
  // A session that is not terminal takes the template and becomes "UPLOADED";
  // changed is true only for the one caller that made the switch.
  SessionChange ClaimUpload(const std::string& sessionId, const std::string& data);
  // A session that is not terminal becomes "FAILED", with the message when it
  // is not empty, and gives its fp id back.
  SessionChange Fail(const std::string& sessionId, const std::string& message);
  // A session that is not terminal gets progress 100 and the message (empty
  // clears it) and becomes "CAPTURED".
  SessionChange MarkCaptured(const std::string& sessionId, const std::string& message);
  // A device report's status: nothing changes when the progress is below the
  // session's or the session is terminal; otherwise a status that is not
  // empty and not "UPLOADED" is set with the message (empty keeps the old one).
  SessionChange ApplyReportStatus(const std::string& sessionId, int64_t progress, const std::string& status,
                                  const std::string& message);
  // The session that ClaimUpload switched fails: "FAILED", "Failed to save
  // fingerprint", its fp id given back.
  SessionChange FailUpload(const std::string& sessionId);
  // Expires what is due, then removes the terminal and expired sessions whose
  // last change is kSessionRetention old. The number removed.
  int Sweep();

 private:
  // Runs fn on the record under the exclusive lock, then hands a claimed fp
  // id to the releaser outside it.
  SessionChange change(const std::string& sessionId, const std::function<void(FingerprintSession&, SessionChange&)>& fn);
  // The last change: the wall time shown and the monotonic one measured.
  void touch(FingerprintSession& s) const;
  // Marks the session's fp id as given back; its value, once.
  static std::optional<int64_t> claimRelease(FingerprintSession& s);
  void release(const std::vector<int64_t>& ids);

  lib::ClockPtr clock_;
  std::function<lib::Result<std::string>()> newUUID_;
  std::shared_ptr<const lib::log::Logger> l;
  mutable std::shared_mutex mu;
  std::map<std::string, FingerprintSession> sessions;
  std::mutex releaserMu;  // never taken with mu held
  Releaser releaser_;
};
using FingerprintSessionsPtr = std::shared_ptr<FingerprintSessions>;

// An empty store.
FingerprintSessionsPtr NewFingerprintSessions(FingerprintSessionsOptions options = {});

}  // namespace service::fingerprint_service
