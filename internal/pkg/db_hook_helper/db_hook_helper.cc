/*
 * Holds the capture actions and data one request files until its transaction ends. After TagTx,
 * AttachAction only stores; Execute runs what was stored and empties the context, and
 * TagTxRollback empties it without running anything. mx_ guards the flag and both maps, while the
 * id and the disabled mark have their own synchronization. The free functions put the shared
 * HookCtx into a lib::Context and find it again.
 */
#include "internal/pkg/db_hook_helper/db_hook_helper.h"

#include <stdexcept>

#include "lib/utils/utils.h"

namespace pkg::db_hook_helper {
namespace {

const lib::ContextKey<HookCtxPtr> hookCtxKey;
const lib::ContextKey<std::string> appVersionKey;

}  // namespace

const std::string& HookCtx::Id() const {
  // Concurrent first callers wait and then share one id. If the step throws, the flag stays unset
  // and the next call tries again.
  std::call_once(idOnce_, [this] {
    auto id = lib::utils::NewUUID();
    if (!id) throw std::runtime_error("hook context id: " + id.error().Text());
    id_ = std::move(*id);
  });
  return id_;
}

// The caller must hold mx_.
void HookCtx::ResetLocked() {
  txFlag_ = false;
  actions_.clear();
  data_.clear();
}

void HookCtx::TagTx() {
  std::lock_guard<std::mutex> l(mx_);
  txFlag_ = true;
  actions_.clear();
  data_.clear();
}

bool HookCtx::IsInTx() const {
  std::lock_guard<std::mutex> l(mx_);
  return txFlag_;
}

void HookCtx::TagTxRollback() {
  std::lock_guard<std::mutex> l(mx_);
  ResetLocked();
}

lib::Error HookCtx::AttachAction(const lib::Context& ctx, const std::string& name, Action action) {
  {
    std::lock_guard<std::mutex> l(mx_);
    actions_.insert_or_assign(name, std::move(action));
    if (txFlag_) return {};
  }
  // Called after the block has released mx_: Execute locks it again, and std::mutex is not
  // recursive.
  return Execute(ctx);
}

lib::Error HookCtx::Execute(const lib::Context& ctx) {
  std::map<std::string, Action> run;
  {
    std::lock_guard<std::mutex> l(mx_);
    run = actions_;
  }
  lib::Error failed;
  // The map makes the actions run in order of their names, not in the order they were filed.
  for (auto& [name, action] : run) {
    if (auto err = action(ctx, *this)) {
      failed = err;
      break;
    }
  }
  // Also after a failure: rows a refused statement filed must not go out
  // with the request's next statement, nor a refused COMMIT leave the request
  // marked as inside a transaction.
  std::lock_guard<std::mutex> l(mx_);
  ResetLocked();
  return failed;
}

void HookCtx::AttachData(const std::string& name, std::any value) {
  std::lock_guard<std::mutex> l(mx_);
  data_.insert_or_assign(name, std::move(value));
}

std::any HookCtx::GetData(const std::string& name) const {
  std::lock_guard<std::mutex> l(mx_);
  auto it = data_.find(name);
  return it == data_.end() ? std::any() : it->second;
}

lib::Context InitHookCtx(const lib::Context& ctx) {
  if (GetHookCtx(ctx)) return ctx;
  return ctx.WithValue(hookCtxKey, std::make_shared<HookCtx>());
}

lib::Context DisableHook(const lib::Context& ctx) {
  lib::Context out = InitHookCtx(ctx);
  // Never null here, as InitHookCtx returns a context that holds one.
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
