// The wallet-pass service until wallet passes are served: the user reactions
// do nothing, and a console transfer answers "wallet passes are not served yet".
#pragma once

#include "internal/service/keyvane_service/keyvane_service.h"

namespace service::keyvane_service {

// Logs one warning when built.
KeyvaneServicePtr NewKeyvaneServiceStandIn();

}  // namespace service::keyvane_service
