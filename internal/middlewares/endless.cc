/*
 * Blocks the caller of Run until Shutdown is called, using a flag under a mutex and a condition
 * variable.
 */
#include "internal/middlewares/endless.h"

namespace middlewares {

EndlessMiddleware::EndlessMiddleware() : l_(lib::log::NewForSubModule("middleware/endless")) {}

lib::Error EndlessMiddleware::Run(const pkg::app::InitContext&) {
  l_->Infof("========== APP STARTED ==========");
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    // Uses up the signal, so a later Run waits for a new Shutdown.
    done_ = false;
  }
  l_->Infof("========== APP STOPPED ==========");
  return {};
}

lib::Error EndlessMiddleware::Shutdown(const lib::Context&) {
  l_->Warnf("shutting down...");
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  return {};
}

}  // namespace middlewares
