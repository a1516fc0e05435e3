#include "internal/middlewares/host.h"

#include <algorithm>

#include "lib/utils/sigstack.h"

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
    lib::utils::EnsureAltSignalStack();
    // Ticks stay on a grid of one interval from the start, however long a
    // refresh takes; ticks that fall during a refresh are dropped.
    auto next = clock_->Monotonic() + kInterval;
    for (;;) {
      auto wait = std::max<std::chrono::nanoseconds>(next - clock_->Monotonic(), std::chrono::nanoseconds(0));
      if (!sleeper_->Sleep(stop_ctx_, wait)) {
        l->Warnf("HostMiddleware stopped");
        return;
      }
      const auto tick = next;
      const auto now = clock_->Monotonic();
      while (next <= now) next += kInterval;
      // A tick that comes more than one interval late is skipped.
      if (now - tick > kInterval) continue;
      try {
        // The stop context also ends the retry waits of a refresh under way.
        if (auto err = service->RefreshWithRetry(stop_ctx_, "timer"))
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
