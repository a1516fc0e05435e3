// The console's host information service; its client against the platform
// comes with the peer clients. The long-running parts need only its refresh.
#pragma once

#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace service::host_service {

class HostService {
 public:
  virtual ~HostService() = default;
  // Reloads the host information, with retries; the reason is logged.
  virtual lib::Error RefreshWithRetry(const lib::Context& ctx, const std::string& reason) = 0;
};
using HostServicePtr = std::shared_ptr<HostService>;

}  // namespace service::host_service
