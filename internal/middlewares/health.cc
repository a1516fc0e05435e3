/*
 * Passes start and shutdown on to the health service and returns its error unchanged, so a failed
 * stop reaches the caller of Shutdown.
 */
#include "internal/middlewares/health.h"

#include <utility>

namespace middlewares {

HealthMiddleware::HealthMiddleware(service::health_service::HealthServicePtr health)
    : l(lib::log::NewForSubModule("middleware/health")), healthService(std::move(health)) {}

lib::Error HealthMiddleware::Run(const pkg::app::InitContext&) {
  l->Infof("Starting health checker service");
  return healthService->Start();
}

lib::Error HealthMiddleware::Shutdown(const lib::Context&) {
  l->Infof("Stopping health checker service");
  return healthService->Stop();
}

}  // namespace middlewares
