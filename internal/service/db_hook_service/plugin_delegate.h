// The upload plugins of the three capture modes and the delegate that picks,
// at every upload, the one of the current mode: change notices to the
// Brellin service, the changed rows to the Vyrne agent, or the credential
// uploads to the door-access cloud agent.
#pragma once

#include <memory>

#include "internal/service/db_hook_service/db_hook_service.h"
#include "internal/service/db_hook_service/hook_passer.h"
#include "lib/clock.h"
#include "lib/utils/timer.h"

namespace service::brellin_service {
class BrellinService;
namespace vyrne_agent {
class VyrneAgentAPI;
}
}  // namespace service::brellin_service
namespace service::tovel_rpc_service {
class UserRPCInterface;
}
namespace service::fingerprint_service {
class FingerprintService;
}

namespace service::db_hook_service {

struct HubLibPluginOptions {
  lib::ClockPtr clock;          // the rate limiters' time; null: the system clock
  lib::utils::TimersPtr timers;  // the deferred notices; null: timers of the plugin's own
};

// Brellin mode: no data, one change notice per kind, at most one a second per
// kind; a notice within the second is sent once the second is over. Never
// fails: the hub's failures are logged. Pending notices stop with the plugin.
PavixHookPluginPtr NewHubLibHookPluginImpl(std::shared_ptr<brellin_service::BrellinService> brellinService,
                                           HubLibPluginOptions options = {});

// Vyrne agent mode: the changed rows of each kind, users' ids translated into
// Vyrne ids; any failure is returned, so the commit is refused.
PavixHookPluginPtr NewHubPavixHookPluginImpl(std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> agent);

// The delegate over the three plugins of the assembly.
PavixHookPluginPtr NewPluginDelegate(HookPasserImplPtr hookPasser,
                                     std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                                     std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> vyrneAgent,
                                     std::shared_ptr<brellin_service::BrellinService> brellinService,
                                     std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService,
                                     HubLibPluginOptions hubLibOptions = {});

// The delegate over given plugins. Each call goes to the plugin of the mode
// as it is at that call: Brellin mode first, then the Vyrne agent, then the
// door-access agent; with no mode set nothing is sent and nothing fails.
PavixHookPluginPtr NewPluginDelegateOver(HookPasserImplPtr hookPasser, PavixHookPluginPtr nexilPavixPlugin,
                                         PavixHookPluginPtr vyrnePavixPlugin, PavixHookPluginPtr vyrneLibPlugin);

}  // namespace service::db_hook_service
