/*
 * Builds the fixed hook state from the properties, comparing the serve mode exactly, so an unset
 * property means not Brellin.
 */
#include "internal/service/db_hook_service/hook_status.h"

#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {

std::shared_ptr<StaticHookStatus> NewStaticHookStatus(const wrapper::prop::Props& props) {
  return std::make_shared<StaticHookStatus>(props.GetString(wrapper::prop::keys::kUserAssetServe) == "brellin", false);
}

}  // namespace service::db_hook_service
