/*
 * Turns face records into user-asset answers, packing the face-specific values into a metadata
 * record that is then stored as a parsed JSON value. The state of the two kits and the request's
 * flag are read once, before the loop, so one call judges every face by the same settings. Output
 * order follows input order.
 */
#include "internal/model/co/asset_co/asset_co.h"

#include "internal/model/bo/face_bo/face_sdk_status.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/spec/models/user_asset_face_metadata.h"
#include "lib/records/json.h"

namespace model::co::asset_co {
namespace {

std::string FeatureJSON(const model::bo::face_bo::FaceFeature& f) {
  lib::records::JsonWriter w;
  w.BeginObject();
  w.Key("feature_me");
  w.String(f.FeatureMe);
  w.Key("feature_arc");
  w.String(f.FeatureArc);
  w.Key("feature_in_house");
  w.String(f.FeatureInHouse);
  w.Key("feature_error");
  w.String(f.FeatureError);
  w.EndObject();
  auto text = w.Finish();
  // A writer failure gives an empty string, so the caller has no error to handle.
  return text ? *text : std::string();
}

}  // namespace

lib::records::DateTime unixToStrfmtDateTime(int64_t seconds) {
  // Filtering here keeps an unset 0 from showing up as a date in 1970.
  if (seconds <= 0) return lib::records::DateTime();
  return lib::records::DateTime::FromUnix(seconds);
}

std::vector<spec::models::UserAsset> ConvertFaceToUserRadidi(const lib::Context& ctx,
                                                             const std::vector<model::bo::face_bo::FaceData>& faces,
                                                             model::bo::face_bo::FaceSDKStatusProvider* status) {
  // Without a provider both stay false, and no face is then marked for a new upload.
  bool faceme = false, inHouse = false;
  if (status) {
    // The kits' state is the service's, not the request's.
    const lib::Context background;
    faceme = status->ShouldEnableFacemeSDK(background);
    inHouse = status->ShouldEnableInHouseSDK(background);
  }
  const bool withFeatures = pkg::metadata::IsFromVyrne(ctx);
  std::vector<spec::models::UserAsset> out;
  out.reserve(faces.size());
  for (const auto& f : faces) {
    spec::models::UserAssetFaceMetadata m;
    m.Feature = f.Feature.FeatureMe;
    m.FeatureInHouse = f.Feature.FeatureInHouse;
    if (withFeatures) m.Features = FeatureJSON(f.Feature);
    m.GenerateFeatureError = f.GenerateFeatureError;
    m.ResourcePath = f.ResourcePath;
    // A photo is needed again when an enabled kit has no feature for the face. With both kits on,
    // "me" and an empty in-house feature give true; with only the first kit on, the same face
    // gives false.
    m.ShouldReuploadPhoto = (faceme && f.Feature.FeatureMe.empty()) || (inHouse && f.Feature.FeatureInHouse.empty());
    m.Token = f.FaceToken;

    spec::models::UserAsset a;
    a.UniqueID = f.FaceId;
    a.SubjectID = f.UserId;
    a.SubjectType = "USER";
    a.Type = spec::models::UserAssetType("face");
    a.Token = f.FaceToken;
    a.Status = f.Status;
    // A default time_point is the epoch itself, so it is mapped to the zero date-time by hand.
    a.CreatedAt = f.CreatedAt == std::chrono::system_clock::time_point{} ? lib::records::DateTime()
                                                                        : lib::records::DateTime::FromTimePoint(f.CreatedAt);
    a.UpdatedAt = f.UpdatedAt == std::chrono::system_clock::time_point{} ? lib::records::DateTime()
                                                                        : lib::records::DateTime::FromTimePoint(f.UpdatedAt);
    a.LastActivityTime = unixToStrfmtDateTime(f.LastActivity);
    a.UserID = f.UserId;
    // If the metadata can't be written or parsed, the asset still goes out, just without Metadata.
    if (auto text = m.MarshalBinary())
      if (auto v = lib::records::ParseJSON(*text)) a.Metadata = std::move(*v);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace model::co::asset_co
