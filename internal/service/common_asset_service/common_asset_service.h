// The common credential service (PIN codes, licence plates, QR codes,
// visitor passes). Declared here with the listing the assignment core reads;
// the common credentials subsystem completes the list and implements it.
#pragma once

#include <memory>
#include <vector>

#include "internal/model/bo/asset_bo/asset_bo.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::common_asset_service {

class CommonRadidIervice {
 public:
  virtual ~CommonRadidIervice() = default;
  // Each credential joined with its assignment, filtered as the request says
  // (the common credentials subsystem adds paging to the answer).
  virtual lib::Result<std::vector<model::bo::asset_bo::AssetData>> ListRadidi(
      const lib::Context& ctx, const model::bo::asset_bo::ListRadidiRequest& req) = 0;
};
using CommonRadidIervicePtr = std::shared_ptr<CommonRadidIervice>;

}  // namespace service::common_asset_service
