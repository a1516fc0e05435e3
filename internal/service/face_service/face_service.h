// The face service. Declared here with the operations the assignment core
// needs; the face credentials subsystem completes the list and implements it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/face_bo/face_bo.h"
#include "internal/model/bo/face_bo/face_sdk_status.h"
#include "internal/spec/models/asset_metric.h"
#include "internal/spec/models/list_radidi_request.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::face_service {

// Which face software kits are in use; the face converter asks it.
using FaceSDKStatusProvider = model::bo::face_bo::FaceSDKStatusProvider;

class FaceService : public FaceSDKStatusProvider {
 public:
  // The faces assigned to those users.
  virtual lib::Result<std::vector<model::bo::face_bo::FaceData>> GetUserFaceByUserIDs(
      const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // By unique_ids when given; with a non-zero last_update_time (Unix seconds)
  // only faces changed strictly later, soft-deleted ones included.
  virtual lib::Result<std::vector<model::bo::face_bo::FaceData>> ListFaces(const lib::Context& ctx,
                                                                           const spec::models::ListRadidiRequest& req) = 0;
  // Every live face; a query or decoding failure is returned.
  virtual lib::Result<std::vector<model::bo::face_bo::FaceData>> ListAllFaces(const lib::Context& ctx) = 0;
  // Removes the user's face assignment; "CODE_NOT_EXIST" with "user asset
  // not exist: <cause>" when the user has none.
  virtual lib::Result<std::string> DeassignByUserId(const lib::Context& ctx, const std::string& userId) = 0;
  // count when returnCount, last_update_second when returnLastUpdate.
  virtual lib::Result<spec::models::AssetMetric> GetAssetMetric(const lib::Context& ctx, bool returnCount,
                                                                bool returnLastUpdate) = 0;
};
using FaceServicePtr = std::shared_ptr<FaceService>;

}  // namespace service::face_service
