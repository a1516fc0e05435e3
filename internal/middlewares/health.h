// The health-checker part: starts the health checker service during the
// start-up and stops it at shutdown.
#pragma once

#include <string>

#include "internal/pkg/app/middleware.h"
#include "internal/service/health_service/health_service.h"
#include "lib/log/logger.h"

namespace middlewares {

class HealthMiddleware final : public pkg::app::StoppableMiddleware, public pkg::app::WithName {
 public:
  explicit HealthMiddleware(service::health_service::HealthServicePtr health);
  std::string Name() const override { return "health"; }
  lib::Error Run(const pkg::app::InitContext&) override;
  lib::Error Shutdown(const lib::Context&) override;

 private:
  lib::log::LoggerPtr l;
  service::health_service::HealthServicePtr healthService;
};

}  // namespace middlewares
