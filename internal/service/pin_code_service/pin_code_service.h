// The PIN-code service: creation with the salted token, the existence check
// and the unassignment of a deleted user's PIN codes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/spec/models/common_asset_check_data.h"
#include "internal/spec/models/create_common_asset_request.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::brellin_service {
class BrellinService;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::common_asset_service {
class CommonRadidIervice;
}
namespace service::user_radidi_service {
class UserRadidiService;
}
namespace wrapper::prop {
class Props;
}

namespace service::pin_code_service {

struct CreatedPinCode {
  std::string UniqueId;
  std::string Token;
};

class PinCodeService {
 public:
  virtual ~PinCodeService() = default;
  // Whether a held PIN code has the value's salted token.
  virtual lib::Result<spec::models::CommonAssetCheckData> CheckPinCodeExists(const lib::Context& ctx,
                                                                             const std::string& value) = 0;
  // Stores the request as a "pin_code" (kind and token set in place): in
  // Brellin mode a fixed length of the door-access settings is enforced; a
  // missing token is derived from the value and the "pin_code" salt.
  virtual lib::Result<CreatedPinCode> CreatePinCode(const lib::Context& ctx,
                                                    spec::models::CreateCommonAssetRequest& req) = 0;
  // Unassigns the user's PIN codes through the assignment service.
  virtual lib::Error DeletePinCodeByUserId(const lib::Context& ctx, const std::string& userId) = 0;
};
using PinCodeServicePtr = std::shared_ptr<PinCodeService>;

// assignments may be null until the assignment service is assembled; props
// gives the mode (user.asset.serve).
PinCodeServicePtr NewPinCodeService(std::shared_ptr<brellin_service::BrellinService> brellin,
                                    std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                                    std::shared_ptr<common_asset_service::CommonRadidIervice> common,
                                    std::shared_ptr<user_radidi_service::UserRadidiService> assignments,
                                    std::shared_ptr<wrapper::prop::Props> props);

}  // namespace service::pin_code_service
