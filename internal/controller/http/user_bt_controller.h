// The Bluetooth key operations: the key set with its revision, the revision
// of the global Bluetooth configuration, the key-set push and the Bluetooth
// salt and key. None names a privilege scope, so only local callers (and
// every caller in Brellin mode) get here.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace service::common_asset_service {
class CommonRadidIervice;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::user_bt {
class UserBtService;
class UserBtMigrationService;
}  // namespace service::user_bt
namespace service::user_service {
class UserService;
}

namespace controller::http {

// radidIervice is held for the assembly and never called; it may be null.
std::shared_ptr<UserBtController> NewUserBtController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> radidIervice,
    std::shared_ptr<service::user_service::UserService> userService,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
    std::shared_ptr<service::user_bt::UserBtService> userBtService,
    std::shared_ptr<service::user_bt::UserBtMigrationService> userBtMigrationService);

}  // namespace controller::http
