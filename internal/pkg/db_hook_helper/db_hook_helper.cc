#include "internal/pkg/db_hook_helper/db_hook_helper.h"

#include <stdexcept>

#include "lib/utils/utils.h"

namespace pkg::db_hook_helper {
namespace {

const lib::ContextKey<HookCtxPtr> hookCtxKey;
const lib::ContextKey<std::string> appVersionKey;

}  // namespace

lib::Context InitHookCtx(const lib::Context& ctx) {
  if (GetHookCtx(ctx)) return ctx;
  auto id = lib::utils::NewUUID();
  if (!id) throw std::runtime_error("init hook context: " + id.error().Text());
  return ctx.WithValue(hookCtxKey, std::make_shared<HookCtx>(std::move(*id)));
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
