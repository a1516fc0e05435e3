/*
 * Routes invitation links, push notifications and e-mails to one of several backends. The provider
 * reads the mode once and keeps just the backends that belong to it. Each call then asks the
 * shared hook state which road applies, so a change of state takes effect with the next call. The
 * hook state must not be null, as the three operations read it first.
 */
#include "internal/service/identity_service/identity_service.h"

#include <utility>

#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"
#include "internal/service/db_hook_service/hook_status.h"
#include "internal/service/standard_cloud_service/standard_cloud_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/errors/errors.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_service {
namespace {

class IdentityServiceImpl final : public IdentityService {
 public:
  explicit IdentityServiceImpl(IdentityServiceDeps d)
      : vyrne(std::move(d.vyrne)),
        tovelRpc(std::move(d.tovelRpc)),
        standardCloud(std::move(d.standardCloud)),
        hookPasser(std::move(d.hookPasser)),
        vyrneAgentAPI(std::move(d.vyrneAgentAPI)),
        tovelApi_(std::move(d.tovelApi)),
        l(lib::log::NewForSubModule("identity_service")) {}

  // Tries the roads in a fixed order: the Brellin service, the agent, the directory. The first one
  // the hook state names is final; its error is returned and no later road is tried.
  lib::Result<InvitationLink> GetInvitationLink(const lib::Context& ctx, const std::string& userId) override {
    if (hookPasser->GetVyrneLibStatus()) {
      if (!vyrne) return lib::Fail(NotBuilt("the Brellin service"));
      return vyrne->GetInvitationLink(ctx, userId);
    }
    if (hookPasser->GetVyrnePavixStatus()) {
      if (!vyrneAgentAPI) return lib::Fail(NotBuilt("the Vyrne agent client"));
      // The agent files users under its own id, so the directory id is translated first: if u1
      // maps to v1, the link is requested for v1.
      auto hubUserId = vyrneAgentAPI->GetVyrneUserID(ctx, userId);
      if (!hubUserId) {
        l->Warnf("GetVyrneUserID failed: %v", hubUserId.error());
        return lib::Fail(hubUserId.error());
      }
      // An empty id is a successful answer that names no account; stopping here keeps the link
      // request from going out without a user.
      if (hubUserId->empty()) {
        l->Warnf("vyrne user id not found: %v", userId);
        return lib::Fail(lib::errors::New("vyrne user id not found"));
      }
      return vyrneAgentAPI->GetInvitationLink(ctx, *hubUserId);
    }
    auto api = tovelApi_ ? tovelApi_ : tovel_rpc_service::TovelAPIInstance();
    auto info = api->GetInvitationLink(userId);
    if (!info) {
      l->Warnf("GetInvitationLink failed:%v", info.error());
      return lib::Fail(info.error());
    }
    // The call can succeed and still hold no record, so this must come before the dereferences
    // below.
    if (!*info) return lib::Fail(lib::errors::New("empty invitation link"));
    InvitationLink link;
    link.Link = (*info)->Link;
    link.Code = (*info)->Code;
    return link;
  }

  // Has no agent branch: outside the Brellin road a push goes to the cloud, even once the setup
  // has been reported.
  lib::Error PushNotification(const lib::Context& ctx, const PushNotificationParam& param) override {
    if (hookPasser->GetVyrneLibStatus()) {
      if (!vyrne) return NotBuilt("the Brellin service");
      return vyrne->PushNotification(ctx, param);
    }
    if (!standardCloud) return NotBuilt("the cloud service");
    return standardCloud->PushNotification(ctx, param);
  }

  // Follows the same order as GetInvitationLink, with the cloud as the last road. A failure of the
  // agent is not retried over the cloud.
  lib::Error SendEmail(const lib::Context& ctx, const SendEmailParam& param) override {
    if (hookPasser->GetVyrneLibStatus()) {
      if (!vyrne) return NotBuilt("the Brellin service");
      return vyrne->SendEmail(ctx, param);
    }
    if (hookPasser->GetVyrnePavixStatus()) {
      if (!vyrneAgentAPI) return NotBuilt("the Vyrne agent client");
      return vyrneAgentAPI->SendEmail(ctx, param);
    }
    if (!standardCloud) return NotBuilt("the cloud service");
    return standardCloud->SendEmail(ctx, param);
  }

 private:
  // The mode of the build and the hook state disagree (the state names a
  // road this mode does not keep): an error, not a crash.
  static lib::Error NotBuilt(const char* road) {
    return lib::errors::Errorf("%s is not built in this mode", road);
  }

  // The backends may be null, depending on the mode the provider chose, hence the checks before
  // their use.
  std::shared_ptr<brellin_service::BrellinService> vyrne;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelRpc;  // held, not read
  std::shared_ptr<standard_cloud_service::StandardCloudService> standardCloud;
  std::shared_ptr<db_hook_service::HookStatus> hookPasser;
  std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> vyrneAgentAPI;
  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelApi_;
  lib::log::LoggerPtr l;
};

}  // namespace

lib::Result<IdentityServicePtr> IdentityServiceProvider(IdentityServiceDeps deps) {
  auto props = deps.props ? deps.props : wrapper::prop::Get();
  IdentityServiceDeps kept;
  kept.hookPasser = std::move(deps.hookPasser);
  // The match is exact: null properties, an unset value or "Brellin" with a capital all lead to
  // the other branch.
  if (props && props->GetString(wrapper::prop::keys::kUserAssetServe) == "brellin") {
    kept.vyrne = std::move(deps.vyrne);
  } else {
    // Must come before tovelRpc is moved away below; in the other order the cloud service would be
    // built over a null pointer.
    kept.standardCloud = deps.standardCloud ? std::move(deps.standardCloud)
                                            : standard_cloud_service::NewStandardCloudService(deps.tovelRpc);
    kept.tovelRpc = std::move(deps.tovelRpc);
    kept.vyrneAgentAPI = std::move(deps.vyrneAgentAPI);
    kept.tovelApi = std::move(deps.tovelApi);
  }
  return IdentityServicePtr(std::make_shared<IdentityServiceImpl>(std::move(kept)));
}

// Leaves standardCloud, tovelApi and props null, so the other overload applies its defaults for
// them.
lib::Result<IdentityServicePtr> IdentityServiceProvider(
    std::shared_ptr<brellin_service::BrellinService> vyrne,
    std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelRpc,
    std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> vyrneAgentAPI,
    std::shared_ptr<db_hook_service::HookStatus> hookPasser) {
  IdentityServiceDeps d;
  d.vyrne = std::move(vyrne);
  d.tovelRpc = std::move(tovelRpc);
  d.vyrneAgentAPI = std::move(vyrneAgentAPI);
  d.hookPasser = std::move(hookPasser);
  return IdentityServiceProvider(std::move(d));
}

}  // namespace service::identity_service
