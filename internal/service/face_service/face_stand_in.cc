#include "internal/service/face_service/face_stand_in.h"

#include "internal/data/query/gen.h"
#include "internal/pkg/error/error.h"
#include "lib/log/logger.h"

namespace service::face_service {

namespace {

class faceServiceStandIn final : public FaceService {
 public:
  explicit faceServiceStandIn(const data::query::Query& q)
      : q_(q), l_(lib::log::NewForSubModule("service/face")) {
    l_->Warnf("face credentials are not served yet: face reads answer empty and face writes are refused");
  }

  bool ShouldEnableFacemeSDK(const lib::Context&) override { return false; }
  bool ShouldEnableInHouseSDK(const lib::Context&) override { return false; }

  lib::Result<std::vector<model::bo::face_bo::FaceData>> GetUserFaceByUserIDs(
      const lib::Context&, const std::vector<std::string>&) override {
    return std::vector<model::bo::face_bo::FaceData>{};
  }
  lib::Result<std::vector<model::bo::face_bo::FaceData>> ListFaces(const lib::Context&,
                                                                   const spec::models::ListRadidiRequest&) override {
    return std::vector<model::bo::face_bo::FaceData>{};
  }
  lib::Result<std::vector<model::bo::face_bo::FaceData>> ListAllFaces(const lib::Context&) override {
    return std::vector<model::bo::face_bo::FaceData>{};
  }

  // Rows may exist from an earlier installation or an import; they are left
  // alone, and the caller learns that they could not be removed.
  lib::Result<std::string> DeassignByUserId(const lib::Context& ctx, const std::string& userId) override {
    auto& ua = q_.UserAsset;
    auto ids = ua.WithContext(ctx).Where(ua.Type.Eq("face"), ua.UserID.Eq(userId)).Pluck(ua.AssetId);
    if (!ids) return lib::Fail(ids.error());
    if (ids->empty()) return std::string();
    auto& f = q_.UserAssetFace;
    auto live = f.WithContext(ctx).Where(f.UniqueID.In(*ids)).Count();
    if (!live) return lib::Fail(live.error());
    if (*live == 0) return std::string();
    return lib::Fail(ErrFacesNotServed());
  }

  lib::Result<spec::models::AssetMetric> GetAssetMetric(const lib::Context&, bool, bool) override {
    return spec::models::AssetMetric{};
  }

 private:
  const data::query::Query& q_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

lib::Error ErrFacesNotServed() {
  return pkg::error::NewErrorResponse(pkg::error::CODE_SERVICE_UNAVAILABLE, "face credentials are not served yet");
}

FaceServicePtr NewFaceServiceStandIn(const data::query::Query& q) { return std::make_shared<faceServiceStandIn>(q); }

}  // namespace service::face_service
