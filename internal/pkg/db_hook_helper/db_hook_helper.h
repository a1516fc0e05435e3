// The change-capture state of one request, carried in the request's context.
// The HTTP front gives every request one; writes of a request whose hook
// context is disabled are not passed on by change capture.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/context.h"
#include "lib/db_hook/hook/sql_handler.h"
#include "lib/error.h"

namespace pkg::db_hook_helper {

class HookCtx;

// A deferred capture step, run when the request's transaction commits (or at
// once outside a transaction).
using Action = std::function<lib::Error(const lib::Context& ctx, HookCtx& hook)>;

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

  // Marks the request as inside a transaction and drops what was filed.
  void TagTx();
  bool IsInTx() const;
  // Clears the mark and drops what was filed.
  void TagTxRollback();

  // Files the action under name (replacing one filed there). Inside a
  // transaction that is all; outside one every filed action runs at once
  // (Execute) and its result is returned.
  lib::Error AttachAction(const lib::Context& ctx, const std::string& name, Action action);
  // Runs the filed actions (a copy taken under the lock, so actions may use
  // the data and others may file meanwhile). Success or failure, the context
  // is emptied afterwards: actions and data dropped, the mark cleared. The
  // first failing action's error is returned and the rest do not run.
  lib::Error Execute(const lib::Context& ctx);

  // Stores value under name, replacing any earlier one.
  void AttachData(const std::string& name, std::any value);
  // A copy of the value under name; empty when there is none.
  std::any GetData(const std::string& name) const;

 private:
  void ResetLocked();

  mutable std::mutex mx_;
  bool txFlag_ = false;
  std::map<std::string, Action> actions_;
  std::map<std::string, std::any> data_;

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

// A plain operation as a statement handler of the hook engine (the
// transaction handlers of the change capture).
class SqlHandlerFunc final : public lib::db_hook::hook::SQLHandler {
 public:
  using Fn = std::function<lib::Error(const lib::Context&, const lib::db_hook::SqlContent&)>;
  explicit SqlHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  lib::Error BeforeSQLProcess(const lib::Context& ctx, lib::pg::Tx*, const lib::db_hook::SqlContent& entry) override {
    return fn_(ctx, entry);
  }

 private:
  Fn fn_;
};

// The caller's application version ("X-Zelvo-App-Version"), which the change
// capture upload reads; "" when none was stored.
lib::Context WithAppVersion(const lib::Context& ctx, std::string version);
std::string AppVersionFromContext(const lib::Context& ctx);

}  // namespace pkg::db_hook_helper
