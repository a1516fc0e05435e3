// The licence-plate service: creation with the token salted by the "common"
// salt.
#pragma once

#include <memory>
#include <string>

#include "internal/spec/models/create_common_asset_request.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::common_asset_service {
class CommonRadidIervice;
}
namespace service::user_radidi_service {
class UserRadidiService;
}

namespace service::lpr_service {

class LprService {
 public:
  virtual ~LprService() = default;
  // Stores the request (kind "license" when none is given; a missing token
  // derived from the value and the "common" salt, set in place); the
  // credential's unique id.
  virtual lib::Result<std::string> CreateLpr(const lib::Context& ctx, spec::models::CreateCommonAssetRequest& req) = 0;
};
using LprServicePtr = std::shared_ptr<LprService>;

// assignments may be null; CreateLpr does not use it.
LprServicePtr NewLprService(std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                            std::shared_ptr<common_asset_service::CommonRadidIervice> common,
                            std::shared_ptr<user_radidi_service::UserRadidiService> assignments);

}  // namespace service::lpr_service
