// The health checker; its checks come with the operations subsystem. The
// long-running parts need only its start and stop.
#pragma once

#include <memory>

#include "lib/error.h"

namespace service::health_service {

class HealthService {
 public:
  virtual ~HealthService() = default;
  virtual lib::Error Start() = 0;
  virtual lib::Error Stop() = 0;
};
using HealthServicePtr = std::shared_ptr<HealthService>;

}  // namespace service::health_service
