/*
 * Answers the face service's calls while face credentials are not served. Lookups of faces come
 * back empty and successful, so callers go on as if nobody had a face, while calls that would
 * change something get one service-unavailable error. The database is consulted in a single place,
 * the removal by user, to tell a user without faces from one whose rows cannot be removed.
 */
#include "internal/service/face_service/face_stand_in.h"

#include "internal/data/query/gen.h"
#include "internal/pkg/error/error.h"
#include "lib/log/logger.h"

namespace service::face_service {

namespace {

namespace bo = model::bo::face_bo;

// Holds only a query reference and a logger, both fixed at construction, so no call affects a
// later one and their order does not matter.
class faceServiceStandIn final : public FaceService {
 public:
  // The warning is written once for each instance; the methods themselves log nothing when they
  // answer empty or refuse.
  explicit faceServiceStandIn(const data::query::Query& q)
      : q_(q), l_(lib::log::NewForSubModule("service/face")) {
    l_->Warnf("face credentials are not served yet: face reads answer empty and face writes are refused");
  }

  // Both kits stay off for good, since ReportFaceSettings below refuses the reports that could
  // turn them on.
  bool ShouldEnableFacemeSDK(const lib::Context&) override { return false; }
  bool ShouldEnableInHouseSDK(const lib::Context&) override { return false; }

  // Reads: nothing is held through this service.
  lib::Result<std::vector<FaceData>> GetUserFaceByUserIDs(const lib::Context&,
                                                          const std::vector<std::string>&) override {
    return std::vector<FaceData>{};
  }
  // The request is not looked at, so filters and a null pointer make no difference.
  lib::Result<FaceList> ListFaces(const lib::Context&, const spec::models::ListRadidiRequest*) override {
    return FaceList{};
  }
  lib::Result<std::vector<FaceData>> ListAllFaces(const lib::Context&) override { return std::vector<FaceData>{}; }
  lib::Result<std::vector<FaceData>> ListAllBoundFaces(const lib::Context&, const bo::ListAllFaceParams&) override {
    return std::vector<FaceData>{};
  }
  lib::Result<std::optional<FaceData>> GetUserFace(const lib::Context&, const std::vector<std::string>&) override {
    // A successful result around an empty optional: the result tests true, so callers have to
    // check the inner value too.
    return std::optional<FaceData>();
  }
  lib::Result<std::vector<std::string>> CheckUserFacesExist(const lib::Context&,
                                                            const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  lib::Result<spec::models::AssetMetric> GetAssetMetric(const lib::Context&, const bo::GetAssetMetricParams&) override {
    return spec::models::AssetMetric{};
  }
  // No lookup is made: the answer is the same for an absent checksum and for one that a stored row
  // may carry.
  lib::Result<bool> ExistByChecksum(const lib::Context&, const std::optional<std::string>&) override { return false; }
  int64_t GetMissingFaceFeaturesCount(const lib::Context&) override { return 0; }
  std::vector<std::string> GetUsersWithMissingFeatures(const lib::Context&) override { return {}; }
  // There is no store to hand out, so callers must check for null before using it.
  FaceStorePtr GetFaceStore() override { return nullptr; }
  bool SupportFaceUnlock() override { return false; }
  // Fails, unlike the face reads, because a session has no empty form to return; none can exist,
  // as creating one is refused.
  lib::Result<bo::FaceRegisterSession> GetFaceRegisterSession(const lib::Context&, const std::string&) override {
    return lib::Fail(ErrFacesNotServed());
  }
  // This and the next method return nothing and so cannot refuse; with no sessions there is
  // nothing to delete or announce.
  void DeleteFaceRegisterSession(const lib::Context&, const std::string&) override {}
  void SendFaceRegisterSessionEvent(const lib::Context&, const bo::FaceRegisterSession&) override {}

  // Rows may exist from an earlier installation or an import; they are left
  // alone, and the caller learns that they could not be removed.
  lib::Result<std::string> DeassignByUserId(const lib::Context& ctx, const std::string& userId) override {
    // Works in two steps: the user's assignment rows of type "face" give the asset ids, then the
    // face rows with those unique ids are counted. With two assignments whose face rows are both
    // gone, the count is 0 and the answer is an empty string, meaning nothing to remove; if one
    // face row is left, the count is 1 and the call is refused. A failed query returns its own
    // error.
    auto& ua = q_.UserAsset;
    auto ids = ua.WithContext(ctx).Where(ua.Type.Eq("face"), ua.UserID.Eq(userId)).Pluck(ua.AssetId);
    if (!ids) return lib::Fail(ids.error());
    // Ends here for a user without faces, so the query below is never built on an empty id list.
    if (ids->empty()) return std::string();
    auto& f = q_.UserAssetFace;
    auto live = f.WithContext(ctx).Where(f.UniqueID.In(*ids)).Count();
    if (!live) return lib::Fail(live.error());
    // Assignment rows without a face row behind them do not block the caller.
    if (*live == 0) return std::string();
    return lib::Fail(ErrFacesNotServed());
  }

  // Everything that would write a face, a session or the kits is refused.
  lib::Error AssignFace(const lib::Context&, const std::string&, const std::string&) override {
    return ErrFacesNotServed();
  }
  // The photo's reader is dropped unread; the same goes for CheckFaceImageQuality.
  lib::Result<std::string> CheckAndAssignFace(const lib::Context&, lib::records::BodyReaderPtr,
                                              const std::string&) override {
    return lib::Fail(ErrFacesNotServed());
  }
  lib::Result<bo::CheckFaceImageQualityResult> CheckFaceImageQuality(const lib::Context&, bool,
                                                                     const std::optional<std::string>&,
                                                                     lib::records::BodyReaderPtr) override {
    return lib::Fail(ErrFacesNotServed());
  }
  lib::Error CleanupAllFaceFiles(const lib::Context&) override { return ErrFacesNotServed(); }
  lib::Error CreateFace(const lib::Context&, const spec::models::FaceIncrement&) override {
    return ErrFacesNotServed();
  }
  lib::Result<bo::FaceRegisterSession> CreateFaceRegisterSession(const lib::Context&, const std::string&,
                                                                 const std::string&) override {
    return lib::Fail(ErrFacesNotServed());
  }
  lib::Result<bool> CreateOrUpdateFace(const lib::Context&, const bo::ProvisionFace*,
                                       const bo::ProvisionFace&) override {
    return lib::Fail(ErrFacesNotServed());
  }
  lib::Error DeassignByFaceId(const lib::Context&, const std::string&) override { return ErrFacesNotServed(); }
  lib::Error DeassignByFaceIdForTransfer(const lib::Context&, const std::string&) override {
    return ErrFacesNotServed();
  }
  // The caller's transaction is not touched, so the refusal leaves no partial removal in it.
  lib::Result<FaceCleanup> DeleteFaceByToken(const lib::Context&, const std::string&, data::query::Query&,
                                             bool) override {
    return lib::Fail(ErrFacesNotServed());
  }
  lib::Error DeleteUnusedFaceFeatures(const lib::Context&) override { return ErrFacesNotServed(); }
  lib::Error EnhanceFaceFeatures(const lib::Context&, const data::model::UserAssetFace&) override {
    return ErrFacesNotServed();
  }
  // The missing count above is 0, yet a migration asked for directly fails rather than passing for
  // a finished run.
  lib::Error MigrateMissingFaceFeatures(const lib::Context&) override { return ErrFacesNotServed(); }
  lib::Error MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context&) override { return ErrFacesNotServed(); }
  lib::Result<bool> ProvisionFaceData(const lib::Context&, const bo::ProvisionFaces&) override {
    return lib::Fail(ErrFacesNotServed());
  }
  // The settings are not examined, so a null pointer gets the same error as a filled record.
  lib::Error ReportFaceSettings(const lib::Context&, const spec::models::FaceSettings*) override {
    return ErrFacesNotServed();
  }
  lib::Error SimpleCheckFaceImageQuality(const lib::Context&, const std::string&) override {
    return ErrFacesNotServed();
  }
  lib::Error TriggerFeatureMigration(const lib::Context&, bool, bool) override { return ErrFacesNotServed(); }
  lib::Error UpdateFaceLastActivity(const lib::Context&,
                                    const model::bo::asset_bo::UpdateCredentialLastActivityParams&) override {
    return ErrFacesNotServed();
  }
  // Answers that the service is unavailable, not that the session is unknown, whatever the id.
  lib::Error UpdateFaceRegisterSession(const lib::Context&, const std::string&,
                                       const bo::FaceRegisterUpdate&) override {
    return ErrFacesNotServed();
  }

 private:
  // A reference, not a copy: the query object must outlive this service.
  const data::query::Query& q_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

// Makes a new error on each call; callers can tell it by its code, CODE_SERVICE_UNAVAILABLE. It
// stands outside the unnamed namespace, so other sources can use it.
lib::Error ErrFacesNotServed() {
  return pkg::error::NewErrorResponse(pkg::error::CODE_SERVICE_UNAVAILABLE, "face credentials are not served yet");
}

// The class is local to this source, so callers see only the interface. They must keep q alive as
// long as any copy of the returned pointer.
FaceServicePtr NewFaceServiceStandIn(const data::query::Query& q) { return std::make_shared<faceServiceStandIn>(q); }

}  // namespace service::face_service
