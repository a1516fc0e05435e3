// The PIN-code controller: creation, the existence check and the provisioning
// of the "pin_code" salt.
#pragma once

#include <memory>
#include <string_view>

#include "internal/controller/http/controllers.h"
#include "internal/model/bo/asset_bo/asset_bo.h"
#include "internal/spec/models/credential_provision_param.h"
#include "internal/spec/models/provision_asset_keys.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::common_asset_service {
class CommonRadidIervice;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::brellin_service {
class BrellinService;
}
namespace service::pin_code_service {
class PinCodeService;
}

namespace controller::http {

std::shared_ptr<PinCodeController> NewPinCodeController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> common,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs,
    std::shared_ptr<service::brellin_service::BrellinService> brellin,
    std::shared_ptr<service::pin_code_service::PinCodeService> pinCodes);

// The request's context, or a background one.
lib::Context RequestCtx(const server::http::Request* r);

// Stores a non-empty salt as the kind's setting, with change capture off and,
// under a non-empty dump key, the payload dumped (secrets redacted). False
// and nothing stored for an empty salt.
bool ProvisionKindSalt(const lib::Context& ctx, service::user_asset_config::UserAssetConfigService& configs,
                       std::string_view kind, std::string_view dumpKey,
                       const std::optional<spec::models::ProvisionAssetKeys>& payload);

// One CommonAsset of the kind per pushed credential, in list order; null
// entries are skipped.
std::vector<model::bo::asset_bo::CommonAsset> CommonAssetsOf(const spec::models::CredentialProvisionParam& param,
                                                             std::string_view kind);

}  // namespace controller::http
