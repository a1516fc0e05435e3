#include "internal/pkg/db_hook_helper/db_hook_helper.h"

#include <stdexcept>

#include "lib/utils/utils.h"

namespace pkg::db_hook_helper {
namespace {

const lib::ContextKey<HookCtxPtr> hookCtxKey;
const lib::ContextKey<std::string> appVersionKey;

}  // namespace

const std::string& HookCtx::Id() const {
  std::call_once(idOnce_, [this] {
    auto id = lib::utils::NewUUID();
    if (!id) throw std::runtime_error("hook context id: " + id.error().Text());
    id_ = std::move(*id);
  });
  return id_;
}

lib::Context InitHookCtx(const lib::Context& ctx) {
  if (GetHookCtx(ctx)) return ctx;
  return ctx.WithValue(hookCtxKey, std::make_shared<HookCtx>());
}

lib::Context DisableHook(const lib::Context& ctx) {
  lib::Context out = InitHookCtx(ctx);
  GetHookCtx(out)->Disable();
  return out;
}

HookCtxPtr GetHookCtx(const lib::Context& ctx) {
  const HookCtxPtr* p = ctx.Value(hookCtxKey);
  return p ? *p : nullptr;
}

lib::Context WithAppVersion(const lib::Context& ctx, std::string version) {
  return ctx.WithValue(appVersionKey, std::move(version));
}

std::string AppVersionFromContext(const lib::Context& ctx) {
  const std::string* v = ctx.Value(appVersionKey);
  return v ? *v : std::string();
}

}  // namespace pkg::db_hook_helper
