// The last long-running part: holds the main thread from the end of the start
// until the shutdown releases it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/pkg/app/middleware.h"

namespace middlewares {

class EndlessMiddleware final : public pkg::app::StoppableMiddleware, public pkg::app::WithName {
 public:
  EndlessMiddleware();
  std::string Name() const override { return "middleware/endless"; }
  lib::Error Run(const pkg::app::InitContext& ctx) override;
  // Never blocks, also before Run has been reached.
  lib::Error Shutdown(const lib::Context& ctx) override;

 private:
  lib::log::LoggerPtr l_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // a queue with room for one signal
};

}  // namespace middlewares
