// The host refresher.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/pkg/app/middleware.h"
#include "internal/service/host_service/host_service.h"

namespace middlewares {

// Refreshes the host information every 10 minutes on a thread of its own.
class HostMiddleware final : public pkg::app::StoppableMiddleware, public pkg::app::WithName {
 public:
  // Ticks keep to a grid counted from the start, so a refresh that takes 3 minutes is followed by
  // a 7-minute sleep.
  static constexpr std::chrono::minutes kInterval{10};
  HostMiddleware(service::host_service::HostServicePtr service, lib::SleeperPtr sleeper, lib::ClockPtr clock);
  ~HostMiddleware() override;
  std::string Name() const override { return "host"; }
  lib::Error Run(const pkg::app::InitContext& ctx) override;
  // Ends the context a running refresh waits on, cutting its retries short.
  lib::Error Shutdown(const lib::Context& ctx) override;

 private:
  lib::log::LoggerPtr l;
  service::host_service::HostServicePtr service;
  lib::SleeperPtr sleeper_;
  lib::ClockPtr clock_;
  lib::Context stop_ctx_;
  lib::CancelFunc stop;
  // Must be joined before it is destroyed, since destroying a joinable std::thread ends the
  // process.
  std::thread thread_;
};
// A caller that passes a fake sleeper should also pass the clock it advances, or the two disagree
// about the time.
std::shared_ptr<HostMiddleware> NewHostMiddleware(service::host_service::HostServicePtr service,
                                                  lib::SleeperPtr sleeper = lib::RealSleeper(),
                                                  lib::ClockPtr clock = lib::SystemClock());

}  // namespace middlewares
