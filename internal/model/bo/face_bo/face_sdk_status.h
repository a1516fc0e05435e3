// Which face software kits are in use. The face service answers it; the face
// converter of the API records, which sits below the services, asks it.
#pragma once

#include "lib/context.h"

namespace model::bo::face_bo {

class FaceSDKStatusProvider {
 public:
  virtual ~FaceSDKStatusProvider() = default;
  virtual bool ShouldEnableFacemeSDK(const lib::Context& ctx) = 0;
  virtual bool ShouldEnableInHouseSDK(const lib::Context& ctx) = 0;
};

}  // namespace model::bo::face_bo
