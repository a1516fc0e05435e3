// The face service: the face credentials, their register sessions, the kits
// the console may use, and the users whose face lacks a feature.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/face_bo/face_bo.h"
#include "internal/model/bo/face_bo/face_sdk_status.h"
#include "internal/model/bo/http_bo/http_bo.h"
#include "internal/spec/models/asset_metric.h"
#include "internal/spec/models/face_increment.h"
#include "internal/spec/models/face_settings.h"
#include "internal/spec/models/list_radidi_request.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/records/body.h"
#include "lib/result.h"

namespace data::model {
struct UserAssetFace;
}
namespace data::query {
struct Query;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace event::pub {
class EventPub;
}
namespace model::bo::asset_bo {
struct UpdateCredentialLastActivityParams;
}
namespace lib::utils {
class Executor;
class Timers;
}
namespace lib::timezone {
class Zone;
}
namespace service::access_service::api {
class AccessAPI;
}
namespace service::brellin_service::api {
class VyrneReportAPI;
}
namespace service::host_service {
class HostService;
}
namespace service::user_service {
class UserService;
}
namespace service::validation_service {
class PersonValidator;
}

namespace service::face_service {

class FaceStore;
using FaceStorePtr = std::shared_ptr<FaceStore>;

// Which face software kits are in use; the face converter asks it.
using FaceSDKStatusProvider = model::bo::face_bo::FaceSDKStatusProvider;

using model::bo::face_bo::FaceData;

// The faces of a list and its page.
struct FaceList {
  std::vector<FaceData> Faces;
  model::bo::http_bo::PageParams Page;
};

// What follows a face removal once its transaction committed: the event, the
// holder's scopes and feature status, the photo. Empty when nothing follows.
// Its error is the photo removal's.
using FaceCleanup = std::function<lib::Error()>;

class FaceService : public FaceSDKStatusProvider {
 public:
  // Assigns the live face to the user in one transaction, replacing the
  // user's earlier faces (removed for good); "CODE_NOT_EXIST" "face not
  // exist: <id>" for a face that is not live, and then nothing changes.
  virtual lib::Error AssignFace(const lib::Context& ctx, const std::string& faceId, const std::string& userId) = 0;
  // Captures the photo and assigns the new face; its id.
  virtual lib::Result<std::string> CheckAndAssignFace(const lib::Context& ctx, lib::records::BodyReaderPtr photo,
                                                      const std::string& userId) = 0;
  // Captures the photo into a stored face with the features of the usable kits.
  // The photo is read to its end (and closed) before this returns.
  virtual lib::Result<model::bo::face_bo::CheckFaceImageQualityResult> CheckFaceImageQuality(
      const lib::Context& ctx, bool qualityCheck, const std::optional<std::string>& checksum,
      lib::records::BodyReaderPtr photo) = 0;
  // Which of the users hold a live face, once per face.
  virtual lib::Result<std::vector<std::string>> CheckUserFacesExist(const lib::Context& ctx,
                                                                    const std::vector<std::string>& userIds) = 0;
  // Empties the face image store.
  virtual lib::Error CleanupAllFaceFiles(const lib::Context& ctx) = 0;
  // Stores a face pushed with its features.
  virtual lib::Error CreateFace(const lib::Context& ctx, const spec::models::FaceIncrement& face) = 0;
  // A new session (pending) for the user; nothing is announced.
  virtual lib::Result<model::bo::face_bo::FaceRegisterSession> CreateFaceRegisterSession(
      const lib::Context& ctx, const std::string& userId, const std::string& userType) = 0;
  // The provisioning write of one face (stored may be absent); whether anything changed.
  virtual lib::Result<bool> CreateOrUpdateFace(const lib::Context& ctx, const model::bo::face_bo::ProvisionFace* stored,
                                               const model::bo::face_bo::ProvisionFace& pushed) = 0;
  virtual lib::Error DeassignByFaceId(const lib::Context& ctx, const std::string& faceId) = 0;
  virtual lib::Error DeassignByFaceIdForTransfer(const lib::Context& ctx, const std::string& faceId) = 0;
  // Removes the user's face of the oldest assignment; "CODE_NOT_EXIST" with
  // "user asset not exist: <id>" when the user has none, and the refusal of
  // CheckSubjectId for an id naming no subject. The removed face's id.
  virtual lib::Result<std::string> DeassignByUserId(const lib::Context& ctx, const std::string& userId) = 0;
  // Removes the face of the token inside the caller's transaction and answers
  // its clean-up, which the caller runs after its commit (and drops after a
  // rollback); an unknown token answers an empty clean-up.
  virtual lib::Result<FaceCleanup> DeleteFaceByToken(const lib::Context& ctx, const std::string& token,
                                                     data::query::Query& tx, bool soft) = 0;
  virtual void DeleteFaceRegisterSession(const lib::Context& ctx, const std::string& sessionId) = 0;
  virtual lib::Error DeleteUnusedFaceFeatures(const lib::Context& ctx) = 0;
  // Computes and stores the missing features of one face.
  virtual lib::Error EnhanceFaceFeatures(const lib::Context& ctx, const data::model::UserAssetFace& face) = 0;
  // Whether an assigned face has the photo checksum.
  virtual lib::Result<bool> ExistByChecksum(const lib::Context& ctx, const std::optional<std::string>& checksum) = 0;
  // count when ReturnCount, last_update_second when ReturnLastUpdate.
  virtual lib::Result<spec::models::AssetMetric> GetAssetMetric(
      const lib::Context& ctx, const model::bo::face_bo::GetAssetMetricParams& params) = 0;
  // The live session, or "session not found".
  virtual lib::Result<model::bo::face_bo::FaceRegisterSession> GetFaceRegisterSession(const lib::Context& ctx,
                                                                                      const std::string& sessionId) = 0;
  virtual FaceStorePtr GetFaceStore() = 0;
  // Users listed as lacking a needed feature; 0 while dormant or no kit is usable.
  virtual int64_t GetMissingFaceFeaturesCount(const lib::Context& ctx) = 0;
  // The first face of the users, or none.
  virtual lib::Result<std::optional<FaceData>> GetUserFace(const lib::Context& ctx,
                                                          const std::vector<std::string>& userIds) = 0;
  // The faces assigned to those users.
  virtual lib::Result<std::vector<FaceData>> GetUserFaceByUserIDs(const lib::Context& ctx,
                                                                  const std::vector<std::string>& userIds) = 0;
  virtual std::vector<std::string> GetUsersWithMissingFeatures(const lib::Context& ctx) = 0;
  // The faces with an assignment row, for the readers; with a non-zero
  // LastUpdateTime the changes after it, deleted ones included.
  virtual lib::Result<std::vector<FaceData>> ListAllBoundFaces(const lib::Context& ctx,
                                                               const model::bo::face_bo::ListAllFaceParams& params) = 0;
  // Every live face; a query or decoding failure is returned.
  virtual lib::Result<std::vector<FaceData>> ListAllFaces(const lib::Context& ctx) = 0;
  // By unique_ids when given; with a non-zero last_update_time (Unix seconds)
  // only faces whose assignment changed strictly later, deleted ones
  // included. req may be null: then no filter and no page.
  virtual lib::Result<FaceList> ListFaces(const lib::Context& ctx, const spec::models::ListRadidiRequest* req) = 0;
  virtual lib::Error MigrateMissingFaceFeatures(const lib::Context& ctx) = 0;
  virtual lib::Error MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context& ctx) = 0;
  // Reconciles the stored faces with the pushed set; whether anything changed.
  virtual lib::Result<bool> ProvisionFaceData(const lib::Context& ctx,
                                              const model::bo::face_bo::ProvisionFaces& faces) = 0;
  // Takes the console's kit report; settings may be null ("settings cannot be nil").
  virtual lib::Error ReportFaceSettings(const lib::Context& ctx, const spec::models::FaceSettings* settings) = 0;
  // Announces the session on the bus, or to the hub in Brellin mode.
  virtual void SendFaceRegisterSessionEvent(const lib::Context& ctx,
                                            const model::bo::face_bo::FaceRegisterSession& session) = 0;
  // ShouldEnableFacemeSDK and ShouldEnableInHouseSDK: from the provider.
  // Checks a stored photo with a usable kit.
  virtual lib::Error SimpleCheckFaceImageQuality(const lib::Context& ctx, const std::string& path) = 0;
  virtual bool SupportFaceUnlock() = 0;
  virtual lib::Error TriggerFeatureMigration(const lib::Context& ctx, bool onlyErrorPhotos, bool refreshCache) = 0;
  virtual lib::Error UpdateFaceLastActivity(const lib::Context& ctx,
                                            const model::bo::asset_bo::UpdateCredentialLastActivityParams& params) = 0;
  // Applies the present members and announces the session; "session not found".
  virtual lib::Error UpdateFaceRegisterSession(const lib::Context& ctx, const std::string& sessionId,
                                               const model::bo::face_bo::FaceRegisterUpdate& update) = 0;
};
using FaceServicePtr = std::shared_ptr<FaceService>;

class FacemeSdk;

// What the assembly hands in besides the dependencies.
struct FaceServiceOptions {
  const data::query::Query* q = nullptr;  // copied; null: the process-wide root
  lib::ClockPtr clock;      // session expiry and the daily detection; null: the system clock
  lib::SleeperPtr sleeper;  // the session sweeper, the scheduler, the detection's pauses; null: real
  lib::SleeperPtr pauses;   // the pauses of regeneration runs and the cleanup; null: sleeper
  // The start-up detection's timer; null: none is armed. StopAll stops it.
  std::shared_ptr<lib::utils::Timers> timers;
  lib::utils::Executor* executor = nullptr;  // count events; null: the default executor
  // The zone of the daily detection; null: the console's (host's GetTimezone), else the process's.
  std::shared_ptr<const lib::timezone::Zone> zone;
  std::shared_ptr<host_service::HostService> host;
  std::optional<bool> brellin;  // null: the property user.asset.serve is "brellin"
};

// The face service; accessAPI may be null, vyrneReportAPI is null outside
// Brellin mode. It builds its missing-feature component and arms its runs.
FaceServicePtr NewFaceService(std::shared_ptr<FacemeSdk> facemeSdk, FaceStorePtr faceStore,
                              std::shared_ptr<user_service::UserService> userService,
                              std::shared_ptr<event::pub::EventPub> eventPub,
                              std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                              std::shared_ptr<access_service::api::AccessAPI> accessAPI,
                              std::shared_ptr<brellin_service::api::VyrneReportAPI> vyrneReportAPI,
                              std::shared_ptr<validation_service::PersonValidator> personValidator,
                              FaceServiceOptions options = {});

}  // namespace service::face_service
