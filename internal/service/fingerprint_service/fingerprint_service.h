// The fingerprint service: the single owner of fingerprint credentials, their
// fp ids and their assignment to subjects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"
#include "internal/service/fingerprint_service/fingerprint_provision_records.h"
#include "internal/service/fingerprint_service/fingerprint_sessions.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::fingerprint_service {

// The operations in slot order; the capture and provisioning operations join
// in their places.
class FingerprintService {
 public:
  virtual ~FingerprintService() = default;
  // Adds an assignment row (subject type upper-cased; a live row with an
  // empty subject is filled instead) and, for a user, grants the fingerprint
  // scope in the background. The holder is decided under the print's row
  // lock: a print another subject holds is refused with
  // "CODE_ASSET_HAS_BIND_USER"; one the subject holds stays as it is. A print
  // with no row is not looked for. The store's error is returned unchanged.
  virtual lib::Error AssignFingerprint(const lib::Context& ctx, const std::string& uniqueId,
                                       const std::string& subjectId, const std::string& subjectType) = 0;
  // As AssignFingerprint for every named print, in one transaction that locks
  // them all: either all are the subject's afterwards or nothing changed.
  // "CODE_NOT_EXIST" "fingerprints not found" when one has no live print;
  // with forceTransfer a print another subject holds is taken from it in the
  // same transaction (its scope withdrawn after the commit when it was its
  // last print), else the call is refused with "CODE_ASSET_HAS_BIND_USER".
  virtual lib::Error AssignFingerprints(const lib::Context& ctx, const std::vector<std::string>& uniqueIds,
                                        const std::string& subjectId, const std::string& subjectType,
                                        bool forceTransfer) = 0;
  // Replaces the pool by an empty one, forgetting every index and version.
  virtual lib::Error CleanIDPoolInTest() = 0;
  // Inserts the fingerprint row alone; the fp id is the caller's, already
  // taken from the pool. "CODE_USER_RADIDI_ERROR" on a failed insert.
  virtual lib::Error CreateFingerprint(const lib::Context& ctx,
                                       const model::bo::fingerprint_bo::CreateFingerprintRequest& req) = 0;
  // Soft-deletes the print's assignment rows and withdraws the subject's scope
  // once it holds no other print. An unassigned print is no error.
  virtual lib::Error DeassignByFingerprintId(const lib::Context& ctx, const std::string& uniqueId) = 0;
  // Deletes the fingerprint and its assignment, gives back the fp id the
  // deleted row held and announces "fingerprint_delete" with auto set to
  // autoDelete; of two concurrent deletes only the one that deleted the row
  // does so. An id with no fingerprint is no error.
  virtual lib::Error DeleteFingerprint(const lib::Context& ctx, const std::string& uniqueId, bool autoDelete) = 0;
  // One fingerprint with its template, deleted ones too with containsDeleted;
  // "CODE_NOT_EXIST" "fingerprint not found" when there is none.
  virtual lib::Result<model::bo::fingerprint_bo::FingerprintData> GetFingerprint(const lib::Context& ctx,
                                                                                const std::string& uniqueId,
                                                                                bool containsDeleted) = 0;
  // The number of live fingerprints; the store's error unchanged.
  virtual lib::Result<int64_t> GetFingerprintCount(const lib::Context& ctx) = 0;
  // Every live fingerprint; with includeData each carries its template. A
  // failure is returned.
  virtual lib::Result<std::vector<model::bo::fingerprint_bo::Fingerprint>> ListFingerprint(const lib::Context& ctx,
                                                                                           bool includeData) = 0;
  // The live fingerprints of those unique ids, with their subject ids; ids
  // that match none are absent.
  virtual lib::Result<std::vector<model::bo::fingerprint_bo::Fingerprint>> ListFingerprintsByUniqueIds(
      const lib::Context& ctx, const std::vector<std::string>& uniqueIds) = 0;
  // The fingerprints assigned to those users; a database failure is an error
  // with the code "CODE_USER_RADIDI_ERROR".
  virtual lib::Result<std::vector<model::bo::fingerprint_bo::Fingerprint>> ListFingerprintsByUserIds(
      const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // Rebuilds the pool from the stored rows; the store's or the load's error.
  virtual lib::Error ReloadIDPool(const lib::Context& ctx) = 0;
  // Stores a template for the subject directly (test operations): a new fp
  // id, the fingerprint row and its assignment row; no scope, no event.
  virtual lib::Error TestAddFingerprint(const lib::Context& ctx, const std::string& data, const std::string& userId,
                                        const std::string& userType) = 0;
  // Sets the last use of the fingerprints named by unique_id, else by user_id.
  virtual lib::Error UpdateFingerprintLastActivity(
      const lib::Context& ctx, const model::bo::fingerprint_bo::UpdateCredentialLastActivityParams& params) = 0;

  // ---- the sets peers push, single prints from the hub and the pull by fp id
  // Makes the stored prints and their assignments equal to the door-access
  // set (visitor-held prints stay); true when anything changed. Only a failed
  // listing fails the run; a failing item is logged and counted out.
  virtual lib::Result<bool> ProvisionFingerprintData(const lib::Context& ctx, const ProvisionFingerprints& prints) = 0;
  // The stored prints whose fp id the caller lacks (at most count, 10 when
  // none) and the caller's ids no print has. A negative count is
  // "CODE_PARAMS_INVALID". Writes nothing.
  virtual lib::Result<PullFingerprintsResult> PullFingerprints(const lib::Context& ctx,
                                                               const std::vector<int64_t>& fpIds,
                                                               std::optional<int64_t> count) = 0;
  // Reconciles with the Nexil set, matched by template, while
  // nexil.fingerprint.enable is on (false and nothing written otherwise).
  virtual lib::Result<bool> ProvisionNexilFingerprints(const lib::Context& ctx,
                                                       const FingerprintForProvisons& prints) = 0;
  // Stores or replaces one print of a user and announces "fingerprint_create";
  // an empty unique_id is "CODE_PARAMS_INVALID".
  virtual lib::Error CreateFingerprintIncrement(const lib::Context& ctx, const FingerprintIncrement& increment) = 0;
  // The capture road: sessions, their back ends and the capture report.
  // Stops the capture on the back end of source (not the session's), then
  // cancels the session; "CODE_FINGERPRINT_SESSION_NOT_FOUND" for an unknown one.
  virtual lib::Error CancelRegistration(const lib::Context& ctx, const std::string& source,
                                        const std::string& sessionId) = 0;
  // A new session with a fresh fp id and a 120-second time-out;
  // "CODE_USER_RADIDI_ERROR" when the pool is full or no id can be drawn.
  virtual lib::Result<FingerprintSession> CreateSession(const std::string& deviceId, const std::string& deviceMac,
                                                        const std::string& source, const std::string& userId,
                                                        const std::string& userType, const std::string& siteId) = 0;
  // The session's state (an expired one failed first); its asset id stays empty.
  virtual lib::Result<FingerprintSessionResult> GetRegistrationResult(const lib::Context& ctx,
                                                                      const std::string& sessionId) = 0;
  // The platform's online devices of that source that can enrol a fingerprint.
  virtual lib::Result<model::bo::device_bo::Devices> ListFingerprintDevices(const lib::Context& ctx,
                                                                           const std::string& source) = 0;
  // Cancels the session without calling a back end.
  virtual lib::Error MarkSessionCancelled(const lib::Context& ctx, const std::string& sessionId) = 0;
  // Takes a capture report: progress, failure or the template, which is
  // stored with its assignment and announced.
  virtual lib::Error ReportRegistrationResult(const lib::Context& ctx, const std::string& sessionId, int64_t progress,
                                              const std::string& message, const std::string& data,
                                              const std::string& result) = 0;
  // Starts the capture on the back end of source.
  virtual lib::Error StartRegistration(const lib::Context& ctx, const std::string& source,
                                       const std::string& deviceMac, const std::string& userId, int64_t fpId,
                                       const std::string& sessionId) = 0;
};
using FingerprintServicePtr = std::shared_ptr<FingerprintService>;

}  // namespace service::fingerprint_service
