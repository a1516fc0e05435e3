// The assignment controller: assigning credentials of every kind to a subject
// and taking them away, the listings and metrics, the common credential
// update, the salts of the kinds and how far the imports have come.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace service::user_radidi_service {
class UserRadidiService;
}
namespace service::nfc_service {
class NfcMigrationService;
}
namespace service::migration {
class Helper;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::access_service {
class AccessService;
}
namespace service::common_asset_service {
class CommonRadidIervice;
}

namespace controller::http {

std::shared_ptr<UserAssetController> NewUserAssetController(
    std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidIervice,
    std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
    std::shared_ptr<service::migration::Helper> helper,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
    std::shared_ptr<service::access_service::AccessService> accessService,
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice);

}  // namespace controller::http
