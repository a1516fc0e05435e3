// The door-access application's service, as the components that report to it
// see it. The client behind it lives with the other peer clients.
#pragma once

#include <memory>
#include <vector>

#include "internal/model/bo/access_bo/access_bo.h"
#include "lib/context.h"
#include "lib/error.h"

namespace service::access_service {

class AccessService {
 public:
  virtual ~AccessService() = default;
  // Posts the events as one JSON array; an error when the application does not
  // take them (transport failure, or an answer that is not a success).
  virtual lib::Error CollectError(const lib::Context& ctx,
                                  const std::vector<model::bo::access_bo::ErrorEvent>& events) = 0;
};
using AccessServicePtr = std::shared_ptr<AccessService>;

}  // namespace service::access_service
