/*
 * Places a mode switch in front of CloudApi: a message is either dropped with a success or handed
 * on to the cloud client. The factory builds the client and the switch from one set of options, so
 * both use the same properties.
 */
#include "internal/service/standard_cloud_service/standard_cloud_service.h"

#include <utility>

#include "internal/service/standard_cloud_service/client.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::standard_cloud_service {
namespace {

class StandardCloudServiceImpl final : public StandardCloudService {
 public:
  StandardCloudServiceImpl(CloudApiPtr api, std::shared_ptr<wrapper::prop::Props> props)
      : l(lib::log::NewForSubModule("StandardCloudService")), cloudApi(std::move(api)), props_(std::move(props)) {}

  lib::Error PushNotification(const lib::Context& ctx, const PushNotificationParam& param) override {
    // The caller gets the same empty error as for a delivered message and cannot tell the two
    // apart.
    if (isBrellin()) return {};
    return cloudApi->PushNotification(ctx, param);
  }
  lib::Error SendEmail(const lib::Context& ctx, const SendEmailParam& param) override {
    if (isBrellin()) return {};
    return cloudApi->SendEmail(ctx, param);
  }

 private:
  // Read on every call, so a changed property applies from the next message. Null properties count
  // as outside the mode.
  bool isBrellin() const { return props_ && props_->GetString(wrapper::prop::keys::kUserAssetServe) == "brellin"; }

  lib::log::LoggerPtr l;
  CloudApiPtr cloudApi;
  std::shared_ptr<wrapper::prop::Props> props_;
};

}  // namespace

StandardCloudServicePtr NewStandardCloudService(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc,
                                                ClientOptions options) {
  // Taken before options is moved into NewClient, after which its props could no longer be relied
  // on.
  auto props = options.props ? options.props : wrapper::prop::Get();
  auto api = NewCloudApi(NewClient(std::move(userRpc), std::move(options)));
  return std::make_shared<StandardCloudServiceImpl>(std::move(api), std::move(props));
}

}  // namespace service::standard_cloud_service
