// E-mail and push notifications through the cloud API, whose host and bearer
// token the user directory hands out. Outside Brellin mode only; in Brellin
// mode both operations do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/breaker/breaker.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/error.h"

namespace wrapper::prop {
class Props;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
}
namespace model::bo::device_bo {
struct SendEmailParam;
struct PushNotificationParam;
}  // namespace model::bo::device_bo

namespace service::standard_cloud_service {

using model::bo::device_bo::PushNotificationParam;
using model::bo::device_bo::SendEmailParam;

class StandardCloudService {
 public:
  virtual ~StandardCloudService() = default;
  // POST /api/v1/console/{mac_hash}/push. Fails unless the cloud answers 200
  // with a successful envelope; an empty, "." or ".." mac_hash is refused.
  virtual lib::Error PushNotification(const lib::Context& ctx, const PushNotificationParam& param) = 0;
  // POST /api/v1/email/send; fails as PushNotification does.
  virtual lib::Error SendEmail(const lib::Context& ctx, const SendEmailParam& param) = 0;
};
using StandardCloudServicePtr = std::shared_ptr<StandardCloudService>;

// Settings of the cloud client; the defaults are the production ones.
struct ClientOptions {
  // Extra trusted roots (a PEM file), for a test peer; empty: the system's roots.
  std::string caFile;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // The waits between tries and their jitter; null: real sleeps, the library's generator.
  lib::SleeperPtr sleeper;
  std::function<int64_t(int64_t)> random;
  // Applied after the name "cloud client" (a fixed random source, a clock).
  std::vector<pkg::breaker::Option> breaker;
  // Read for user.asset.serve; null: the process-wide properties.
  std::shared_ptr<wrapper::prop::Props> props;
};

StandardCloudServicePtr NewStandardCloudService(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc,
                                                ClientOptions options = {});

}  // namespace service::standard_cloud_service
