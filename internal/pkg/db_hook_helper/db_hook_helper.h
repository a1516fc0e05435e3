// The change-capture state of one request, carried in the request's context.
// The HTTP front gives every request one; writes of a request whose hook
// context is disabled are not passed on by change capture.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/context.h"

namespace pkg::db_hook_helper {

class HookCtx {
 public:
  HookCtx() = default;
  HookCtx(const HookCtx&) = delete;
  HookCtx& operator=(const HookCtx&) = delete;

  // A random version-4 UUID, 36 characters; names the hook context in log
  // lines. Drawn at the first call, as most requests write nothing: a
  // failing random source throws.
  const std::string& Id() const;

  bool Disabled() const { return disable_.load(std::memory_order_acquire); }
  // Only ever set, never cleared.
  void Disable() { disable_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> disable_{false};
  mutable std::once_flag idOnce_;
  mutable std::string id_;
};
using HookCtxPtr = std::shared_ptr<HookCtx>;

// ctx itself when it already holds a hook context; otherwise a child holding a
// new one. A failing random source is a fault: it throws.
lib::Context InitHookCtx(const lib::Context& ctx);
// InitHookCtx(ctx) with its hook context marked disabled; a hook context ctx
// already held is marked itself, so every context sharing it sees the mark.
lib::Context DisableHook(const lib::Context& ctx);
// The hook context ctx holds, or null.
HookCtxPtr GetHookCtx(const lib::Context& ctx);

// The caller's application version ("X-Zelvo-App-Version"), which the change
// capture upload reads; "" when none was stored.
lib::Context WithAppVersion(const lib::Context& ctx, std::string version);
std::string AppVersionFromContext(const lib::Context& ctx);

}  // namespace pkg::db_hook_helper
