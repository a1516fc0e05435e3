// A base for face service fakes: every operation fails with "not used here"
// (reads of the kits answer false), so a fake overrides only the ones its
// test reaches.
#pragma once

#include "internal/service/face_service/face_service.h"

namespace testing_support {

// Gives each operation listed here a default body, so a fake can derive from it and override a
// few. Operations that can report an error share one source, unused(), returned as it is by the
// lib::Error ones and wrapped in lib::Fail by the lib::Result ones. Those whose return type has no
// room for an error answer an empty value, and the void ones do nothing, so a call that reaches
// them by mistake passes unnoticed. No argument is read and no state is kept.
class FaceServiceStub : public service::face_service::FaceService {
 public:
  using FaceData = model::bo::face_bo::FaceData;
  using FaceList = service::face_service::FaceList;

  // The two kit switches are plain bools with no way to report a failure, so both kits count as
  // off until a fake overrides them; FakeFaceService turns this one on.
  bool ShouldEnableFacemeSDK(const lib::Context&) override { return false; }
  bool ShouldEnableInHouseSDK(const lib::Context&) override { return false; }
  lib::Error AssignFace(const lib::Context&, const std::string&, const std::string&) override { return unused(); }
  lib::Result<std::string> CheckAndAssignFace(const lib::Context&, lib::records::BodyReaderPtr, const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Result<model::bo::face_bo::CheckFaceImageQualityResult> CheckFaceImageQuality(
      const lib::Context&, bool, const std::optional<std::string>&, lib::records::BodyReaderPtr) override {
    return lib::Fail(unused());
  }
  lib::Result<std::vector<std::string>> CheckUserFacesExist(const lib::Context&,
                                                            const std::vector<std::string>&) override {
    return lib::Fail(unused());
  }
  lib::Error CleanupAllFaceFiles(const lib::Context&) override { return unused(); }
  lib::Error CreateFace(const lib::Context&, const spec::models::FaceIncrement&) override { return unused(); }
  lib::Result<model::bo::face_bo::FaceRegisterSession> CreateFaceRegisterSession(const lib::Context&,
                                                                                 const std::string&,
                                                                                 const std::string&) override {
    return lib::Fail(unused());
  }
  // The first face is a pointer, which may be null here because the body never looks at it.
  lib::Result<bool> CreateOrUpdateFace(const lib::Context&, const model::bo::face_bo::ProvisionFace*,
                                       const model::bo::face_bo::ProvisionFace&) override {
    return lib::Fail(unused());
  }
  lib::Error DeassignByFaceId(const lib::Context&, const std::string&) override { return unused(); }
  lib::Error DeassignByFaceIdForTransfer(const lib::Context&, const std::string&) override { return unused(); }
  lib::Result<std::string> DeassignByUserId(const lib::Context&, const std::string&) override {
    return lib::Fail(unused());
  }
  // The query is taken by reference and left untouched: no row is deleted before the failure is
  // returned.
  lib::Result<service::face_service::FaceCleanup> DeleteFaceByToken(const lib::Context&, const std::string&,
                                                                     data::query::Query&, bool) override {
    return lib::Fail(unused());
  }
  // Returns void, so it can't fail the way the others do; a test that must see this call has to
  // override it and record it.
  void DeleteFaceRegisterSession(const lib::Context&, const std::string&) override {}
  lib::Error DeleteUnusedFaceFeatures(const lib::Context&) override { return unused(); }
  lib::Error EnhanceFaceFeatures(const lib::Context&, const data::model::UserAssetFace&) override { return unused(); }
  lib::Result<bool> ExistByChecksum(const lib::Context&, const std::optional<std::string>&) override {
    return lib::Fail(unused());
  }
  lib::Result<spec::models::AssetMetric> GetAssetMetric(const lib::Context&,
                                                        const model::bo::face_bo::GetAssetMetricParams&) override {
    return lib::Fail(unused());
  }
  lib::Result<model::bo::face_bo::FaceRegisterSession> GetFaceRegisterSession(const lib::Context&,
                                                                              const std::string&) override {
    return lib::Fail(unused());
  }
  // A null store, not an error: code under test that goes on to use the store needs an override
  // that returns a real one.
  service::face_service::FaceStorePtr GetFaceStore() override { return nullptr; }
  // Zero reads as no work to do, the same as a true count of zero, and agrees with the empty list
  // of GetUsersWithMissingFeatures.
  int64_t GetMissingFaceFeaturesCount(const lib::Context&) override { return 0; }
  lib::Result<std::optional<FaceData>> GetUserFace(const lib::Context&, const std::vector<std::string>&) override {
    return lib::Fail(unused());
  }
  lib::Result<std::vector<FaceData>> GetUserFaceByUserIDs(const lib::Context&,
                                                          const std::vector<std::string>&) override {
    return lib::Fail(unused());
  }
  // An empty list can't be told from a real answer with no users, so a test that needs such users
  // has to override this together with the count.
  std::vector<std::string> GetUsersWithMissingFeatures(const lib::Context&) override { return {}; }
  lib::Result<std::vector<FaceData>> ListAllBoundFaces(const lib::Context&,
                                                       const model::bo::face_bo::ListAllFaceParams&) override {
    return lib::Fail(unused());
  }
  lib::Result<std::vector<FaceData>> ListAllFaces(const lib::Context&) override { return lib::Fail(unused()); }
  lib::Result<FaceList> ListFaces(const lib::Context&, const spec::models::ListRadidiRequest*) override {
    return lib::Fail(unused());
  }
  lib::Error MigrateMissingFaceFeatures(const lib::Context&) override { return unused(); }
  lib::Error MigrateMissingFaceFeaturesWithoutThrottle(const lib::Context&) override { return unused(); }
  lib::Result<bool> ProvisionFaceData(const lib::Context&, const model::bo::face_bo::ProvisionFaces&) override {
    return lib::Fail(unused());
  }
  lib::Error ReportFaceSettings(const lib::Context&, const spec::models::FaceSettings*) override { return unused(); }
  void SendFaceRegisterSessionEvent(const lib::Context&, const model::bo::face_bo::FaceRegisterSession&) override {}
  lib::Error SimpleCheckFaceImageQuality(const lib::Context&, const std::string&) override { return unused(); }
  bool SupportFaceUnlock() override { return false; }
  lib::Error TriggerFeatureMigration(const lib::Context&, bool, bool) override { return unused(); }
  lib::Error UpdateFaceLastActivity(const lib::Context&,
                                    const model::bo::asset_bo::UpdateCredentialLastActivityParams&) override {
    return unused();
  }
  lib::Error UpdateFaceRegisterSession(const lib::Context&, const std::string&,
                                       const model::bo::face_bo::FaceRegisterUpdate&) override {
    return unused();
  }

 protected:
  // Builds a fresh error at each call. It is protected so that a fake can return the same text
  // from its own overrides, and static because it needs no object state.
  static lib::Error unused() { return lib::NewError("not used here"); }
};

}  // namespace testing_support
