// The per-kit request facade through which the face service reaches the
// engine: SDK 1 is the in-house kit, SDK 2 the console kit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/face_service/face_process.h"
#include "internal/service/face_service/face_wire.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::host_service {
class HostService;
}

namespace service::face_service {

// The Config that requests to the in-house kit alone carry.
inline constexpr char kInHouseConfig[] = "inhouse";

// An operation that needs the console kit's configuration fails with the
// device-id read's error before anything is sent.
class FacemeSdk {
 public:
  virtual ~FacemeSdk() = default;
  virtual lib::Result<FetchFeatureReply> FetchFaceFeatureByConsoleSDK(const lib::Context& ctx,
                                                                      const std::string& path) = 0;
  virtual lib::Result<FetchFeatureReply> FetchFaceFeatureByInHouseSDK(const lib::Context& ctx,
                                                                      const std::string& path) = 0;
  // TargetSDK as given; the console kit's configuration when it holds 2, else
  // the empty Config.
  virtual lib::Result<FetchFeatureReply> FetchFaceFeatures(const lib::Context& ctx, const std::string& path,
                                                           const std::vector<int64_t>& sdks) = 0;
  virtual lib::Error ImageQualityDetectionByConsoleSDK(const lib::Context& ctx, const std::string& path) = 0;
  virtual lib::Error ImageQualityDetectionByInHouseSDK(const lib::Context& ctx, const std::string& path) = 0;
};
using FacemeSdkPtr = std::shared_ptr<FacemeSdk>;

FacemeSdkPtr NewFacemeSdk(FaceProcessPtr supervisor, std::shared_ptr<host_service::HostService> host);

}  // namespace service::face_service
