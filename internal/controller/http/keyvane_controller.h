// The wallet-pass operations: settings, listings and reads, creation and
// assignment, the door-access push, activation reports, the owner's consoles
// and transfers, the sibling callbacks and the maintenance operations.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace service::keyvane_service {
class KeyvaneService;
}
namespace service::host_service {
class HostService;
}
namespace service::identity_cloud_service {
class IdentityCloudService;
}
namespace data::cfgs {
class LocalConfigs;
}

namespace controller::http {

// hostService is held for the assembly and used by no operation; it may be null.
std::shared_ptr<KeyvaneController> NewKeyvaneController(
    std::shared_ptr<service::keyvane_service::KeyvaneService> keyvaneService,
    std::shared_ptr<service::host_service::HostService> hostService,
    std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
    std::shared_ptr<service::identity_cloud_service::IdentityCloudService> identityCloudService);

}  // namespace controller::http
