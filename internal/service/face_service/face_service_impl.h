// The face service's implementation, shared by its sources and its tests.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/query/gen.h"
#include "internal/service/face_service/face_feature_migration.h"
#include "internal/service/face_service/face_service.h"
#include "lib/cache/cache.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"
#include "lib/utils/timer.h"

namespace pkg::db_hook_helper {
struct WriteOutcome;
}

namespace service::face_service {

// The register sessions' life, renewed by every write, and their sweep.
inline constexpr std::chrono::minutes kFaceRegisterSessionLife{5};
inline constexpr std::chrono::minutes kFaceRegisterSessionSweep{10};

// The assignment rows' type of faces.
inline constexpr char kFaceAssetType[] = "face";

// "session not found".
const lib::Error& ErrSessionNotFound();

class FaceServiceImpl final : public FaceService {
 public:
  struct Deps {
    std::shared_ptr<FacemeSdk> facemeSdk;
    FaceStorePtr faceStore;
    std::shared_ptr<user_service::UserService> userService;
    std::shared_ptr<brellin_service::api::VyrneReportAPI> vyrneReportAPI;
    std::shared_ptr<event::pub::EventPub> eventPub;
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs;
    std::shared_ptr<access_service::api::AccessAPI> accessAPI;
    std::shared_ptr<validation_service::PersonValidator> personValidator;
  };
  FaceServiceImpl(Deps deps, FaceServiceOptions options);
  ~FaceServiceImpl() override;

  // The missing-feature component built with the service.
  FaceFeatureMigrationService& FeatureMigration() { return *featureMigrationService_; }

  // Kits.
  bool ShouldEnableFacemeSDK(const lib::Context& ctx) override;
  bool ShouldEnableInHouseSDK(const lib::Context& ctx) override;
  lib::Error ReportFaceSettings(const lib::Context& ctx, const spec::models::FaceSettings* settings) override;
  lib::Error CleanupAllFaceFiles(const lib::Context& ctx) override;
  bool SupportFaceUnlock() override;
  FaceStorePtr GetFaceStore() override;

  // Sessions.
  lib::Result<model::bo::face_bo::FaceRegisterSession> CreateFaceRegisterSession(const lib::Context& ctx,
                                                                                 const std::string& userId,
                                                                                 const std::string& userType) override;
  lib::Result<model::bo::face_bo::FaceRegisterSession> GetFaceRegisterSession(const lib::Context& ctx,
                                                                              const std::string& sessionId) override;
  lib::Error UpdateFaceRegisterSession(const lib::Context& ctx, const std::string& sessionId,
                                       const model::bo::face_bo::FaceRegisterUpdate& update) override;
  void DeleteFaceRegisterSession(const lib::Context& ctx, const std::string& sessionId) override;
  void SendFaceRegisterSessionEvent(const lib::Context& ctx,
                                    const model::bo::face_bo::FaceRegisterSession& session) override;

  // Reads.
  lib::Result<std::optional<FaceData>> GetUserFace(const lib::Context& ctx,
                                                  const std::vector<std::string>& userIds) override;
  lib::Result<std::vector<FaceData>> GetUserFaceByUserIDs(const lib::Context& ctx,
                                                          const std::vector<std::string>& userIds) override;
  lib::Result<std::vector<FaceData>> ListAllFaces(const lib::Context& ctx) override;
  lib::Result<FaceList> ListFaces(const lib::Context& ctx, const spec::models::ListRadidiRequest* req) override;
  lib::Result<std::vector<FaceData>> ListAllBoundFaces(const lib::Context& ctx,
                                                       const model::bo::face_bo::ListAllFaceParams& params) override;
  lib::Result<std::vector<std::string>> CheckUserFacesExist(const lib::Context& ctx,
                                                            const std::vector<std::string>& userIds) override;
  lib::Result<spec::models::AssetMetric> GetAssetMetric(const lib::Context& ctx,
                                                        const model::bo::face_bo::GetAssetMetricParams& params) override;
  // The record read of one face: its live assignment row, else its newest.
  lib::Result<FaceData> getFaceData(const lib::Context& ctx, const std::string& faceId);
  // The same inside a transaction.
  lib::Result<FaceData> getFaceData(const data::query::Query& q, const lib::Context& ctx, const std::string& faceId);

  // Missing features.
  int64_t GetMissingFaceFeaturesCount(const lib::Context& ctx) override;
  std::vector<std::string> GetUsersWithMissingFeatures(const lib::Context& ctx) override;

  // Assignment and removal.
  lib::Error AssignFace(const lib::Context& ctx, const std::string& faceId, const std::string& userId) override;
  lib::Result<std::string> CheckAndAssignFace(const lib::Context& ctx, lib::records::BodyReaderPtr photo,
                                              const std::string& userId) override;
  lib::Result<model::bo::face_bo::CheckFaceImageQualityResult> CheckFaceImageQuality(
      const lib::Context& ctx, bool qualityCheck, const std::optional<std::string>& checksum,
      lib::records::BodyReaderPtr photo) override;
  lib::Error CreateFace(const lib::Context& ctx, const spec::models::FaceIncrement& face) override;
  lib::Result<bool> CreateOrUpdateFace(const lib::Context& ctx, const model::bo::face_bo::ProvisionFace* stored,
                                       const model::bo::face_bo::ProvisionFace& pushed) override;
  lib::Error DeassignByFaceId(const lib::Context& ctx, const std::string& faceId) override;
  lib::Error DeassignByFaceIdForTransfer(const lib::Context& ctx, const std::string& faceId) override;
  lib::Result<std::string> DeassignByUserId(const lib::Context& ctx, const std::string& userId) override;
  lib::Result<FaceCleanup> DeleteFaceByToken(const lib::Context& ctx, const std::string& token,
                                             data::query::Query& tx, bool soft) override;
  // Grants "access:face-photo" now, and 3 s later all the scopes of the
  // features the face has; only the first call's failure is returned.
  lib::Error AddFaceAssignment(const lib::Context& ctx, const std::string& userId, bool hasFaceme, bool hasInHouse);
  // Withdraws "access:face-photo" now, and 3 s later all three face scopes.
  lib::Error DeleteFaceAssignment(const lib::Context& ctx, const std::string& userId);
  // Removes the row's photo from the store; nothing for no row or no path.
  lib::Error removeFaceImage(const lib::Context& ctx, const data::model::UserAssetFace* face);
  // The photo compressions after captures: tests wait for them here.
  lib::utils::Executor& Compressions() { return *compressor_; }
  // The feature-status checks started by assignments and removals.
  lib::utils::Executor& Background() { return *background_; }

  lib::Error DeleteUnusedFaceFeatures(const lib::Context& ctx) override;
  lib::Error EnhanceFaceFeatures(const lib::Context& ctx, const data::model::UserAssetFace& face) override;
  lib::Result<bool> ExistByChecksum(const lib::Context& ctx, const std::optional<std::string>& checksum) override;
  lib::Error MigrateMissingFaceFeatures(const lib::Context& ctx) override;
  lib::Error MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context& ctx) override;
  lib::Result<bool> ProvisionFaceData(const lib::Context& ctx, const model::bo::face_bo::ProvisionFaces& faces) override;
  lib::Error SimpleCheckFaceImageQuality(const lib::Context& ctx, const std::string& path) override;
  lib::Error TriggerFeatureMigration(const lib::Context& ctx, bool onlyErrorPhotos, bool refreshCache) override;
  lib::Error UpdateFaceLastActivity(const lib::Context& ctx,
                                    const model::bo::asset_bo::UpdateCredentialLastActivityParams& params) override;

 private:
  // An unset kit flag: no report since the start.
  static constexpr int kUnset = -1;

  // Removal: the face's rows in tx; the clean-up for after the commit.
  lib::Result<FaceCleanup> deassignByFaceId(const lib::Context& ctx, const std::string& faceId, data::query::Query& tx,
                                            bool soft, bool keepFaceRecord);
  lib::Error runDeassign(const lib::Context& ctx, const std::string& faceId, bool keepFaceRecord, const char* logLine);
  void checkFeatureStatusLater(const std::string& userId);
  lib::Result<std::vector<std::string>> resolveFaceUniqueIds(
      const lib::Context& ctx, const model::bo::asset_bo::UpdateCredentialLastActivityParams& params);

  // Provisioning.
  model::bo::face_bo::ProvisionFaces validatePersonsForProvision(const lib::Context& ctx,
                                                                 const model::bo::face_bo::ProvisionFaces& faces);
  lib::Result<model::bo::face_bo::ProvisionFaces> provisionList(const lib::Context& ctx);
  pkg::db_hook_helper::WriteOutcome provisionDelete(const lib::Context& ctx,
                                                    const model::bo::face_bo::ProvisionFace& stored);
  lib::Result<data::model::UserAssetFace> createOrGetFace(data::query::Query& tx,
                                                          const model::bo::face_bo::ProvisionFace& pushed);
  // The face's first assignment row names the user afterwards; *formerHolder
  // gets the user it named before when that changed.
  lib::Result<bool> assignAsset(data::query::Query& tx, const std::string& id, const std::string& userId,
                                const std::string& userType, const std::string& assetId, const std::string& kind,
                                std::string* formerHolder);
  // The user's face scopes go once no live face row of the user is left.
  void withdrawScopesIfNoFace(const lib::Context& ctx, const std::string& userId);

  // Capture.
  struct Captured {
    data::model::FaceFeature feature;
    std::string photo;  // the name in the store, once uploaded
    lib::Error err;
  };
  Captured checkFaceImageQuality(const lib::Context& ctx, const std::optional<std::string>& checksum,
                                              lib::records::BodyReaderPtr photo);
  lib::Error qualityCheck(const lib::Context& ctx, const std::string& path);
  lib::Result<data::model::FaceFeature> getFaceFeaturesWithOptions(const lib::Context& ctx, const std::string& path,
                                                                   bool useFaceme, bool useInHouse);
  lib::Result<std::string> saveFaceIntoDB(const lib::Context& ctx, const data::model::FaceFeature& feature,
                                          const std::string& photo, const std::optional<std::string>& checksum,
                                          bool qualityCheck);
  void compressLater(const std::string& path);
  // The lock that orders the removal and the compression of one photo.
  std::mutex& photoLock(const std::string& path);

  lib::log::LoggerPtr l_;
  std::shared_ptr<FacemeSdk> facemeSdk_;
  FaceStorePtr faceStore_;
  std::shared_ptr<user_service::UserService> userService_;
  std::shared_ptr<brellin_service::api::VyrneReportAPI> vyrneReportAPI_;
  bool isBrellinMode_;
  std::once_flag supportFaceUnlockOnce_;
  std::atomic<bool> supportFaceUnlock_{false};
  std::shared_ptr<event::pub::EventPub> eventPub_;
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
  std::shared_ptr<access_service::api::AccessAPI> accessAPI_;
  std::atomic<int> canEnableInhouseSdk_{kUnset};  // kUnset, 0 or 1
  std::atomic<int> canEnableFacemeSdk_{kUnset};
  lib::cache::Cache<std::string, model::bo::face_bo::FaceRegisterSession> faceRegisterSessions_;
  std::shared_ptr<validation_service::PersonValidator> personValidator_;
  data::query::Query q_;
  lib::ClockPtr clock_;
  std::mutex provisionMu_;  // one provisioning at a time
  lib::utils::TimersPtr timers_;  // the second scope calls, the start-up regeneration
  lib::utils::TimerPtr startupRegeneration_;
  std::array<std::mutex, 16> photoMu_;
  std::unique_ptr<lib::utils::Executor> compressor_;  // one worker: compressions run one at a time
  std::unique_ptr<lib::utils::Executor> background_;
  FaceFeatureMigrationServicePtr featureMigrationService_;  // last: its runs stop first
};

}  // namespace service::face_service
