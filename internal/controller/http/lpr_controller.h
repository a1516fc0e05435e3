// The licence-plate controller: creation, the existence check by value and
// the provisioning of the "license" and "common" salts.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace service::common_asset_service {
class CommonRadidIervice;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::access_service {
class AccessService;
}
namespace service::lpr_service {
class LprService;
}

namespace controller::http {

std::shared_ptr<LprController> NewLprController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs,
    std::shared_ptr<service::access_service::AccessService> access,
    std::shared_ptr<service::lpr_service::LprService> plates);

}  // namespace controller::http
