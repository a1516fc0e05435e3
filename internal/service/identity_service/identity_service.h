// Picks, on every call, the road an e-mail, a push notification or an
// invitation link takes: the Brellin service in Brellin mode; otherwise the
// Vyrne agent for e-mail and invitation links once the Vyrne setup has been
// reported, else the cloud API and the user directory.
#pragma once

#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::brellin_service {
class BrellinService;
}
namespace model::bo::device_bo {
struct SendEmailParam;
struct PushNotificationParam;
struct InvitationLink;
}  // namespace model::bo::device_bo
namespace service::brellin_service::vyrne_agent {
class VyrneAgentAPI;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
class ITovelAPI;
}  // namespace service::tovel_rpc_service
namespace service::db_hook_service {
class HookStatus;
}
namespace service::standard_cloud_service {
class StandardCloudService;
}
namespace wrapper::prop {
class Props;
}

namespace service::identity_service {

using model::bo::device_bo::InvitationLink;
using model::bo::device_bo::PushNotificationParam;
using model::bo::device_bo::SendEmailParam;

class IdentityService {
 public:
  virtual ~IdentityService() = default;
  // The user's link and code. Errors of the road taken come back unchanged;
  // besides: "vyrne user id not found" (the agent knows no hub user for the
  // directory user), "empty invitation link" (the directory has none).
  virtual lib::Result<InvitationLink> GetInvitationLink(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Error PushNotification(const lib::Context& ctx, const PushNotificationParam& param) = 0;
  virtual lib::Error SendEmail(const lib::Context& ctx, const SendEmailParam& param) = 0;
};
using IdentityServicePtr = std::shared_ptr<IdentityService>;

struct IdentityServiceDeps {
  std::shared_ptr<brellin_service::BrellinService> vyrne;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelRpc;
  std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> vyrneAgentAPI;
  std::shared_ptr<db_hook_service::HookStatus> hookPasser;
  // Outside Brellin mode: the cloud service; null builds it over tovelRpc.
  std::shared_ptr<standard_cloud_service::StandardCloudService> standardCloud;
  // The directory's HTTP API; null: its process-wide instance, asked per call.
  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelApi;
  // Read for user.asset.serve; null: the process-wide properties.
  std::shared_ptr<wrapper::prop::Props> props;
};

// Never fails. In Brellin mode (user.asset.serve exactly "brellin") it keeps
// the Brellin service and the hook state only; otherwise the cloud service,
// the directory calls, the hook state and the agent.
lib::Result<IdentityServicePtr> IdentityServiceProvider(IdentityServiceDeps deps);

// The assembly's form: the cloud service is built over the directory calls.
lib::Result<IdentityServicePtr> IdentityServiceProvider(
    std::shared_ptr<brellin_service::BrellinService> vyrne,
    std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelRpc,
    std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> vyrneAgentAPI,
    std::shared_ptr<db_hook_service::HookStatus> hookPasser);

}  // namespace service::identity_service
