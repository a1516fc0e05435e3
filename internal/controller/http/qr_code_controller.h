// The QR-code controller: the authentication secret and the provisioning of
// the "qr_code" salt and secret.
#pragma once

#include <memory>

#include "internal/controller/http/controllers.h"

namespace service::common_asset_service {
class CommonRadidIervice;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}

namespace controller::http {

std::shared_ptr<QrCodeController> NewQrCodeController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs);

}  // namespace controller::http
