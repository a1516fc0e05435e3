// The face service's implementation, shared by its sources and its tests.
#pragma once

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

namespace service::face_service {

// The register sessions' life, renewed by every write, and their sweep.
inline constexpr std::chrono::minutes kFaceRegisterSessionLife{5};
inline constexpr std::chrono::minutes kFaceRegisterSessionSweep{10};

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

  // Missing features.
  int64_t GetMissingFaceFeaturesCount(const lib::Context& ctx) override;
  std::vector<std::string> GetUsersWithMissingFeatures(const lib::Context& ctx) override;

  // Not built yet.
  lib::Error AssignFace(const lib::Context& ctx, const std::string& faceId, const std::string& userId) override;
  lib::Result<std::string> CheckAndAssignFace(const lib::Context& ctx, std::istream& photo,
                                              const std::string& userId) override;
  lib::Result<model::bo::face_bo::CheckFaceImageQualityResult> CheckFaceImageQuality(
      const lib::Context& ctx, bool qualityCheck, const std::optional<std::string>& checksum,
      std::istream& photo) override;
  lib::Error CreateFace(const lib::Context& ctx, const spec::models::FaceIncrement& face) override;
  lib::Result<bool> CreateOrUpdateFace(const lib::Context& ctx, const model::bo::face_bo::ProvisionFace* stored,
                                       const model::bo::face_bo::ProvisionFace& pushed) override;
  lib::Error DeassignByFaceId(const lib::Context& ctx, const std::string& faceId) override;
  lib::Error DeassignByFaceIdForTransfer(const lib::Context& ctx, const std::string& faceId) override;
  lib::Result<std::string> DeassignByUserId(const lib::Context& ctx, const std::string& userId) override;
  lib::Error DeleteFaceByToken(const lib::Context& ctx, const std::string& token, data::query::Query& tx,
                               bool soft) override;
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
  FaceFeatureMigrationServicePtr featureMigrationService_;  // last: its runs stop first
};

}  // namespace service::face_service
