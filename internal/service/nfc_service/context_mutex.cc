#include "internal/service/nfc_service/context_mutex.h"

namespace service::nfc_service {

lib::Error ContextMutex::Lock(const lib::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  // Registered before mu_ is taken and dropped after it is released, so the
  // callback may take mu_: a waiter checks the context under mu_, and the
  // wake-up cannot fall between that check and its wait.
  lib::Context::Registration cancelled = ctx.OnCancel([this]() noexcept {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock<std::mutex> g(mu_);
  ++waiters_;
  lib::Error err;
  while (held_ && !(err = ctx.Err())) {
    if (deadline)
      cv_.wait_until(g, *deadline);
    else
      cv_.wait(g);
  }
  --waiters_;
  if (err) return err;
  held_ = true;
  return {};
}

void ContextMutex::Unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
  }
  // Every waiter looks: one whose context ended leaves instead of taking it.
  cv_.notify_all();
}

int ContextMutex::Waiters() {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_;
}

}  // namespace service::nfc_service
