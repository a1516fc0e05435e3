// Face records as user-asset answers, and the API date-time of Unix seconds.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/model/bo/face_bo/face_bo.h"
#include "internal/spec/models/user_asset.h"
#include "lib/records/datetime.h"
#include "lib/context.h"

namespace model::bo::face_bo {
class FaceSDKStatusProvider;
}

namespace model::co::asset_co {

// The instant that many seconds after the epoch, in UTC; the zero date-time
// for 0 and below.
lib::records::DateTime unixToStrfmtDateTime(int64_t seconds);

// One UserAsset of kind "face" per face, in order. The features are written
// only when ctx carries the flag "X-Is-From-Vyrne"; status may be null.
std::vector<spec::models::UserAsset> ConvertFaceToUserRadidi(const lib::Context& ctx,
                                                             const std::vector<model::bo::face_bo::FaceData>& faces,
                                                             model::bo::face_bo::FaceSDKStatusProvider* status);

}  // namespace model::co::asset_co
