// The upload plugin of the door-access cloud agent mode: each captured change
// goes to the agent's data-sync proxy on loopback.
#pragma once

#include <memory>

#include "internal/service/db_hook_service/db_hook_service.h"

namespace service::tovel_rpc_service {
class UserRPCInterface;
}
namespace service::fingerprint_service {
class FingerprintService;
}

namespace service::db_hook_service {

PavixHookPluginPtr NewPavixHookPluginImpl(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                                          std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService);

}  // namespace service::db_hook_service
