/*
 * Connects the database driver to the upload of credential changes. NewDbHookService builds the
 * shared core, sets the process-wide agent client and attaches an engine to the driver; parsed
 * statements then reach the transaction handlers here and the row handlers registered beside them.
 * The hook context carried by a request links them: begin tags it, commit executes it with the
 * transaction at hand, rollback tags it as rolled back. The core holds the plugin behind a lock,
 * so it can be replaced while running.
 */
#include "internal/service/db_hook_service/db_hook_service.h"

#include <algorithm>

#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"
#include "internal/service/db_hook_service/db_hook_service_impl.h"
#include "internal/service/db_hook_service/nexil_transport.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace {

namespace hook = lib::db_hook::hook;
using lib::db_hook::SqlContent;
using pkg::db_hook_helper::GetHookCtx;

// Identity of the context slot that WithTx fills and TxOf reads.
const lib::ContextKey<lib::pg::Tx*> txKey;

// The drivers an interception has been attached to. In the process there is
// one; tests build several, each with a service of its own.
bool MarkAttached(const lib::db_hook::HookDriverPtr& drv) {
  static std::mutex mu;
  // Weak references, so the list does not keep a driver alive; dropping expired ones first also
  // keeps it from growing.
  static std::vector<std::weak_ptr<lib::db_hook::HookDriver>> attached;
  std::lock_guard<std::mutex> l(mu);
  std::erase_if(attached, [](const auto& w) { return w.expired(); });
  for (const auto& w : attached)
    if (w.lock() == drv) return false;
  attached.push_back(drv);
  return true;
}

// BEGIN, COMMIT and ROLLBACK of a request with a hook context.
class TxHookHandler final : public hook::SQLHandler {
 public:
  TxHookHandler(DbHookCorePtr dhs, lib::db_hook::DmlType kind) : dhs_(std::move(dhs)), kind_(kind) {}

  lib::Error BeforeSQLProcess(const lib::Context& ctx, lib::pg::Tx* tx, const SqlContent&) override {
    // A request without a hook context passes untouched, so its transaction begins, commits and
    // rolls back with no hook work.
    auto h = GetHookCtx(ctx);
    if (!h) return {};
    switch (kind_) {
      case lib::db_hook::DmlBegin:
        dhs_->logger->Infof("hook tx init %s", h->Id());
        h->TagTx();
        return {};
      case lib::db_hook::DmlCommit: {
        dhs_->logger->Infof("hook tx commit %s", h->Id());
        // The transaction is put into the context so that the work run here can find it through
        // TxOf. An error is returned as well as logged, so the caller learns that the hook work
        // failed.
        if (auto err = h->Execute(WithTx(ctx, tx))) {
          dhs_->logger->Warnf("execute hook action failed %v", err);
          return err;
        }
        return {};
      }
      // Rollback: driverInterception registers this handler for begin, commit and rollback and no
      // other kind.
      default:
        dhs_->logger->Infof("hook tx rollback %s", h->Id());
        h->TagTxRollback();
        return {};
    }
  }

 private:
  DbHookCorePtr dhs_;
  lib::db_hook::DmlType kind_;
};

class DbHookServiceImpl final : public DbHookService {
 public:
  DbHookServiceImpl(lib::db_hook::HookDriverPtr drv, DbHookCorePtr core) : drv_(std::move(drv)), core_(std::move(core)) {}

  lib::Result<bool> GetPavixState(const lib::Context&) override { return core_->passer->getPavixStatusFromConfig(); }
  lib::Error UpdatePavixState(const lib::Context&, bool state) override {
    return core_->passer->setNexilPavixStatus(state);
  }
  lib::Error UpdateVyrneState(const lib::Context&, bool state) override {
    return core_->passer->setVyrnePavixStatus(state);
  }
  void SetHookPlugin(DBHookPlugin plugin) override { core_->SetPlugin(std::move(plugin)); }

  void driverInterception(hook::HookEnginePtr engine, lib::db_hook::SqlParserPtr parser) {
    for (auto kind : {lib::db_hook::DmlBegin, lib::db_hook::DmlCommit, lib::db_hook::DmlRollback})
      lib::IgnoreError(engine->RegisterHandler({"", kind}, std::make_shared<TxHookHandler>(core_, kind)),
                       "a fresh engine has none filed");
    lib::IgnoreError(RegisterRowHandlers(*engine, core_), "a fresh engine has none filed");
    // The closure shares ownership of the engine, which therefore lives as long as the
    // interception.
    drv_->AttachIntercept(lib::db_hook::ParserInterception(
        parser, [engine](const lib::Context& ctx, lib::pg::Tx* tx, const std::vector<SqlContent>& entries) {
          return engine->Execute(ctx, tx, entries);
        }));
    // A captured statement outside a transaction runs as one of its own, so
    // that its rows go out after it ran and a refused upload undoes it.
    drv_->AttachWantsTransaction([passer = core_->passer, parser](const lib::Context& ctx, std::string_view sql,
                                                                  const lib::pg::Args& args) {
      // The guard and the context are consulted before the SQL is parsed, so statements outside
      // hook work skip that cost. Inside a hooked transaction the answer is no, since the commit
      // there already runs the hook work.
      if (!passer->AllowHook(ctx).second) return false;
      auto h = GetHookCtx(ctx);
      if (!h || h->IsInTx()) return false;
      auto entries = parser->Parse(ctx, sql, args);
      if (!entries) return false;  // refused by the interception itself
      return std::any_of(entries->begin(), entries->end(), [](const SqlContent& e) {
        return (e.Dml == lib::db_hook::DmlInsert || e.Dml == lib::db_hook::DmlUpdate ||
                e.Dml == lib::db_hook::DmlDelete) &&
               IsCapturedTable(e.Table);
      });
    });
  }

 private:
  lib::db_hook::HookDriverPtr drv_;
  DbHookCorePtr core_;
};

// Upload callbacks of a plugin, bound to its operations.
template <class T>
UploadCallback<T> Bind(PavixHookPluginPtr p,
                       lib::Error (PavixHookPlugin::*op)(const lib::Context&, const std::vector<T>&)) {
  // Holds a shared pointer, so the plugin lives as long as a callback made from it.
  return [p = std::move(p), op](const lib::Context& ctx, const std::vector<T>& data) { return ((*p).*op)(ctx, data); };
}

}  // namespace

lib::Context WithTx(const lib::Context& ctx, lib::pg::Tx* tx) { return ctx.WithValue(txKey, tx); }

lib::pg::Tx* TxOf(const lib::Context& ctx) {
  auto* p = ctx.Value(txKey);
  return p ? *p : nullptr;
}

// Without a clock the system clock is used; a test can pass one of its own.
DbHookCore::DbHookCore(HookPasserImplPtr p, hook::DbQueryPtr q, DBHookPlugin plugin, lib::ClockPtr clock)
    : logger(lib::log::NewForSubModule("service/db_hook")),
      passer(std::move(p)),
      query(std::move(q)),
      clock_(clock ? std::move(clock) : lib::SystemClock()),
      plugin_(std::make_shared<const DBHookPlugin>(std::move(plugin))) {}

// Hands out a shared snapshot: a caller keeps using the plugin it got even if SetPlugin replaces
// it meanwhile.
std::shared_ptr<const DBHookPlugin> DbHookCore::Plugin() const {
  std::lock_guard<std::mutex> l(mu_);
  return plugin_;
}

void DbHookCore::SetPlugin(DBHookPlugin plugin) {
  auto p = std::make_shared<const DBHookPlugin>(std::move(plugin));
  std::lock_guard<std::mutex> l(mu_);
  plugin_ = std::move(p);
}

lib::pg::Timestamp DbHookCore::Now() const {
  // Cuts finer clock ticks down to microseconds, the resolution of PostgreSQL timestamps:
  // 1.2345678 s becomes 1.234567 s.
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock_->Now());
}

DBHookPlugin CreateHookPlugin(PavixHookPluginPtr plugin, hook::HookPasser guard) {
  DBHookPlugin out;
  out.UploadRadidiNfcCallback = Bind(plugin, &PavixHookPlugin::UploadUserNfcRadidi);
  out.UploadRadidiFaceCallback = Bind(plugin, &PavixHookPlugin::UploadUserFaceRadidi);
  out.UploadRadidiPinCodeCallback = Bind(plugin, &PavixHookPlugin::UploadUserPinCodeRadidi);
  out.UploadRadidiLicenseCallback = Bind(plugin, &PavixHookPlugin::UploadUserLicenseRadidi);
  out.UploadRadidiQrCodeCallback = Bind(plugin, &PavixHookPlugin::UploadUserQrCodeRadidi);
  out.UploadRadidiKeyvaneCallback = Bind(plugin, &PavixHookPlugin::UploadUserKeyvaneRadidi);
  out.UploadRadidiFingerprintCallback = Bind(plugin, &PavixHookPlugin::UploadUserFingerprintRadidi);
  out.HookGuard = std::move(guard);
  return out;
}

hook::HookPasser HookPasser(HookPasserImplPtr state) {
  // Shares the state rather than copying it, so the guard asks the current state at the time of
  // the call.
  return [state = std::move(state)](const lib::Context& ctx) { return state->AllowHook(ctx); };
}

hook::DbQueryPtr NewGormQuery(std::weak_ptr<lib::pg::DB> db) { return hook::NewDbQuery(std::move(db)); }

DbHookServicePtr NewDbHookService(lib::db_hook::HookDriverPtr drv, hook::HookEnginePtr engine,
                                  HookPasserImplPtr hookPasser, DBHookPlugin plugin,
                                  lib::db_hook::SqlParserPtr parser, DbHookServiceOptions options) {
  // The query is taken from the engine here, before the engine is moved into the interception
  // below.
  auto core = std::make_shared<DbHookCore>(std::move(hookPasser), engine->query(), std::move(plugin),
                                           std::move(options.clock));
  auto svc = std::make_shared<DbHookServiceImpl>(drv, core);
  // Every agent upload goes through the process-wide client, over the
  // agent's transport. The start has refused an address off loopback.
  auto host = NexilAgentHost(wrapper::prop::Get().get());
  if (!host) core->logger->Warnf("door-access agent stays at %s: %v", kNexilAgentHost, host.error());
  // Replaces the client for the whole process each time a service is built, whether or not its
  // driver was attached before.
  pkg::cloud_api::door_access::client::SetDefault(pkg::cloud_api::door_access::client::New(
      NewNexilTransport({.host = host ? *host : std::string(kNexilAgentHost)}), nullptr));
  // The first service built on a driver wires it up; a later one on the same driver leaves the
  // existing handlers, and the core they hold, in place.
  if (MarkAttached(drv)) svc->driverInterception(std::move(engine), std::move(parser));
  return svc;
}

}  // namespace service::db_hook_service
