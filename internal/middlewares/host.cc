#include "internal/middlewares/host.h"

namespace middlewares {

HostMiddleware::HostMiddleware(service::host_service::HostServicePtr s, lib::SleeperPtr sleeper, lib::ClockPtr clock)
    : l(lib::log::NewForSubModule("middleware/host")),
      service(std::move(s)),
      sleeper_(std::move(sleeper)),
      clock_(std::move(clock)) {
  std::tie(stop_ctx_, stop) = lib::Context().WithCancel();
}

HostMiddleware::~HostMiddleware() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<HostMiddleware> NewHostMiddleware(service::host_service::HostServicePtr service,
                                                  lib::SleeperPtr sleeper, lib::ClockPtr clock) {
  return std::make_shared<HostMiddleware>(std::move(service), std::move(sleeper), std::move(clock));
}

lib::Error HostMiddleware::Run(const pkg::app::InitContext&) {
  thread_ = std::thread([this] {
    for (;;) {
      auto due = clock_->Monotonic() + kInterval;
      if (!sleeper_->Sleep(stop_ctx_, kInterval)) {
        l->Warnf("HostMiddleware stopped");
        return;
      }
      // A tick that comes more than one interval late is skipped.
      if (clock_->Monotonic() - due > kInterval) continue;
      try {
        if (auto err = service->RefreshWithRetry(lib::Context(), "timer"))
          l->Warnf("HostMiddleware refresh failed: %v", err);
      } catch (const std::exception& e) {
        l->Warnf("panic: %s", e.what());
      }
    }
  });
  return {};
}

lib::Error HostMiddleware::Shutdown(const lib::Context&) {
  // A refresh under way finishes; the thread ends at its next wait.
  stop();
  return {};
}

}  // namespace middlewares
