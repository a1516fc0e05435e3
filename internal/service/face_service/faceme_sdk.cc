/*
 * Picks the SDK numbers and the configuration text for an engine request and passes it on to the
 * supervisor. Requests that include the console SDK need a configuration built from the device id,
 * which is asked of the host service on each call, so a failed lookup ends the request before the
 * engine is reached. The single-SDK in-house requests carry a constant instead.
 */
#include "internal/service/face_service/faceme_sdk.h"

#include <algorithm>

#include "internal/service/host_service/host_service.h"
#include "lib/json_text.h"
#include "lib/log/logger.h"

namespace service::face_service {

namespace {

class FacemeSdkImpl final : public FacemeSdk {
 public:
  FacemeSdkImpl(FaceProcessPtr p, std::shared_ptr<host_service::HostService> host)
      : p_(std::move(p)), host_(std::move(host)), l_(lib::log::NewForSubModule("faceme_sdk")) {}

  lib::Result<FetchFeatureReply> FetchFaceFeatureByConsoleSDK(const lib::Context& ctx,
                                                              const std::string& path) override {
    auto config = ConsoleConfig(ctx);
    if (!config) return lib::Fail(config.error());
    return Fetch(ctx, {path, {kConsoleSDK}, *config});
  }

  lib::Result<FetchFeatureReply> FetchFaceFeatureByInHouseSDK(const lib::Context& ctx,
                                                              const std::string& path) override {
    return Fetch(ctx, {path, {kInHouseSDK}, kInHouseConfig});
  }

  lib::Result<FetchFeatureReply> FetchFaceFeatures(const lib::Context& ctx, const std::string& path,
                                                   const std::vector<int64_t>& sdks) override {
    std::string config;
    // One configuration serves the whole request. For {1, 2} it is the console one; without the
    // console SDK it stays empty and the host is not asked.
    if (std::find(sdks.begin(), sdks.end(), kConsoleSDK) != sdks.end()) {
      auto c = ConsoleConfig(ctx);
      if (!c) return lib::Fail(c.error());
      config = std::move(*c);
    }
    return Fetch(ctx, {path, sdks, std::move(config)});
  }

  lib::Error ImageQualityDetectionByConsoleSDK(const lib::Context& ctx, const std::string& path) override {
    l_->Infof("image quality detection by console sdk: %s", path);
    auto config = ConsoleConfig(ctx);
    if (!config) return config.error();
    return p_->imageQualityDetection(ctx, {path, {kConsoleSDK}, *config});
  }

  lib::Error ImageQualityDetectionByInHouseSDK(const lib::Context& ctx, const std::string& path) override {
    return p_->imageQualityDetection(ctx, {path, {kInHouseSDK}, kInHouseConfig});
  }

 private:
  lib::Result<FetchFeatureReply> Fetch(const lib::Context& ctx, const FetchFaceFeatureRequest& req) {
    auto r = p_->fetchFaceFeature(ctx, req);
    if (!r) return lib::Fail(r.error());
    // The supervisor answers with the bare list of responses, wrapped here so that GetFeature can
    // search it.
    return FetchFeatureReply{std::move(*r)};
  }

  // The console kit's configuration: {"device_id": the device id}.
  lib::Result<std::string> ConsoleConfig(const lib::Context& ctx) {
    auto id = host_->GetDeviceId(ctx);
    if (!id) return lib::Fail(id.error());
    std::string out = "{\"device_id\":";
    // Adds the quotes and escapes the id: d"1 gives {"device_id":"d\"1"}.
    lib::AppendJsonString(out, *id);
    out += '}';
    return out;
  }

  const FaceProcessPtr p_;
  const std::shared_ptr<host_service::HostService> host_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

FacemeSdkPtr NewFacemeSdk(FaceProcessPtr supervisor, std::shared_ptr<host_service::HostService> host) {
  return std::make_shared<FacemeSdkImpl>(std::move(supervisor), std::move(host));
}

}  // namespace service::face_service
