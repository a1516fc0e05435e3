// The readiness part: tells the service manager that the service is ready.
#pragma once

#include "internal/pkg/app/middleware.h"
#include "internal/service/sdnotify/sdnotify.h"

namespace middlewares {

class SDNotifyMiddleware final : public pkg::app::Middleware, public pkg::app::WithName {
 public:
  explicit SDNotifyMiddleware(service::sdnotify::SDNotifyServicePtr s) : s(std::move(s)) {}
  std::string Name() const override { return "SDNotify"; }
  lib::Error Run(const pkg::app::InitContext& ctx) override {
    // A start that a stop signal ended is never reported ready.
    if (ctx.Done()) return {};
    s->NotifyReady();
    return {};
  }

 private:
  service::sdnotify::SDNotifyServicePtr s;
};

}  // namespace middlewares
