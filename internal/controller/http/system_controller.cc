#include "internal/controller/http/system_controller.h"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "internal/build/build.h"
#include "internal/commands/cleanup_commands/cleanup_commands.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/error/error.h"
#include "internal/server/http/request.h"
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"
#include "internal/spec/restapi/operations/dorvik/dorvik.h"
#include "internal/spec/restapi/operations/system/system.h"
#include "internal/spec/restapi/operations/test/test.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace controller::http {

namespace {

namespace ops = ::spec::restapi::operations;
namespace models = ::spec::models;
namespace raise = ::pkg::error::assert;
namespace keys = ::wrapper::prop::keys;

constexpr std::string_view kIsSetup = "is-setup";
// How long after the start the "data_changed" of a restore is announced.
constexpr std::chrono::seconds kRestoreAnnounceDelay{60};

lib::Context SystemRequestCtx(const ::server::http::Request* r) {
  return r ? r->Ctx() : lib::Context::Background();
}

models::StandardAPIResponse SystemSuccess() {
  models::StandardAPIResponse e;
  e.Code = "CODE_SUCCESS";
  return e;
}

class systemController final : public SystemController {
 public:
  systemController(SystemControllerDeps deps, SystemControllerOptions options)
      : l(lib::log::NewForSubModule("http/SystemController")), deps_(std::move(deps)), options_(std::move(options)) {
    if (!options_.props) options_.props = wrapper::prop::Get();
    if (!options_.restoreStart) options_.restoreStart = [] { return build::RestoreStart(); };
    if (!options_.clock) options_.clock = lib::SystemClock();
    if (!options_.timers) options_.timers = lib::utils::NewTimers();
    std::tie(runsCtx_, stopRuns_) = lib::Context::Background().WithCancel();
    startTimers();
  }

  ~systemController() override {
    if (announce_) announce_->Stop();
    if (cleanup_) cleanup_->Stop();
    // A manual run in progress ends with its context; the executor, dropped
    // next, waits for it.
    stopRuns_();
  }

  ::spec::runtime::ResponderPtr HealthCheck(ops::system::HealthCheckParams) override {
    return std::make_unique<ops::system::HealthCheckOK>(ops::system::HealthCheckOK().WithPayload(SystemSuccess()));
  }

  // A failed read and a failed store are both raised: a setup that was not
  // kept must not answer as done.
  ::spec::runtime::ResponderPtr Setup(ops::system::SetupUserRadidiParams params) override {
    const lib::Context ctx = SystemRequestCtx(params.HTTPRequest);
    auto setup = deps_.localConfigs->GetBool(ctx, kIsSetup);
    if (!setup) raise::NoError(setup.error());
    if (setup->value_or(false)) raise::CodePanic(pkg::error::CODE_ALREADY_SETUPED, "vyrne already setup");
    raise::NoError(deps_.localConfigs->SetBool(ctx, kIsSetup, true));
    l->Info("User Radidi setup completed");
    return std::make_unique<ops::system::SetupUserRadidiOK>();
  }

  // Fixed values: nothing is looked up.
  ::spec::runtime::ResponderPtr GetDorvikStatus(ops::dorvik::GetDorvikStatusParams) override {
    ops::dorvik::GetDorvikStatusOKBody body;
    body.Data.emplace();
    body.Data->Counts.emplace();
    body.Data->IsSingleLocalAdmin = false;
    return std::make_unique<ops::dorvik::GetDorvikStatusOK>(ops::dorvik::GetDorvikStatusOK().WithPayload(body));
  }

  // Answers at once; the run's outcome goes to the log only. A run that
  // overlaps another is refused by the command itself and logged here.
  ::spec::runtime::ResponderPtr TriggerCleanup(ops::test::TriggerCleanupParams) override {
    requireCleanup();
    l->Info("Manual cleanup triggered via API");
    // The task holds what it uses, never the controller. Runs beyond the
    // executor's bound are dropped, not given threads of their own.
    const bool queued = runs_->Submit([command = deps_.cleanupCommand, log = l, ctx = runsCtx_] {
      auto done = command->ExecuteAll(ctx);
      if (!done)
        log->Warnf("Manual cleanup execution failed: %v", done.error());
      else
        log->Info("Manual cleanup execution completed");
    });
    if (!queued) l->Warnf("Manual cleanup dropped: %d runs are in progress or waiting", kManualRuns + 1);
    return std::make_unique<ops::test::TriggerCleanupOK>(ops::test::TriggerCleanupOK().WithPayload(SystemSuccess()));
  }

  ::spec::runtime::ResponderPtr GetCleanupStats(ops::test::GetCleanupStatsParams) override {
    requireCleanup();
    const commands::cleanup_commands::CleanupStats last = deps_.cleanupCommand->GetLastResults();
    models::CleanupStatsResponse body;
    static_cast<models::StandardAPIResponse&>(body) = SystemSuccess();
    auto& data = body.Data.emplace();
    data.LastRunTimestamp = last.LastRunTimestamp;
    data.LastRunDurationMs = last.LastRunDuration;
    for (const auto& [name, task] : last.Tasks) {
      models::CleanupTaskStat& stat = data.Tasks[name];
      stat.Checked = task.Checked;
      stat.Cleaned = task.Cleaned;
    }
    return std::make_unique<ops::test::GetCleanupStatsOK>(ops::test::GetCleanupStatsOK().WithPayload(std::move(body)));
  }

 private:
  void requireCleanup() const {
    if (!deps_.cleanupCommand) raise::NoError(lib::NewError("the credential cleanup is not available"));
  }

  // The timers' work holds the services it uses, never the controller, and
  // runs on the timers' guarded threads; its failures are logged only.
  void startTimers() {
    auto restoreStart = options_.restoreStart;
    announce_ = options_.timers->AfterFunc(
        "http/SystemController", kRestoreAnnounceDelay,
        [restoreStart, pub = deps_.eventPub, clock = options_.clock] {
          if (!restoreStart() || !pub) return;
          model::bo::event_bo::DataChangedEvent changed;
          changed.Timestamp =
              std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
          changed.Reason = "restore";
          lib::IgnoreError(pub->Pub(lib::Context::Background(), ::event::models::kTopicDataChanged, changed),
                           "the publisher logs it");
        });

    const auto& props = *options_.props;
    if (props.GetString(keys::kUserAssetServe) == "brellin" || !restoreStart() ||
        !props.GetBool(keys::kUserEventEnabled))
      return;
    auto cleanup = deps_.userResourceCleanupService;
    if (!cleanup) {
      l->Info("CleanUserResources after self-restore not scheduled: the departed-user cleanup is not built");
      return;
    }
    const std::chrono::seconds delay = service::user_resource_cleanup_service::CleanupDelay(options_.props);
    cleanup_ = options_.timers->AfterFunc("http/SystemController", delay, [cleanup, delay, log = l] {
      log->Infof("CleanUserResources after self-restore (delay: %v)", delay);
      if (auto err = cleanup->CleanUserResources(lib::Context::Background()))
        log->Warnf("CleanUserResources after self-restore failed: %v", err);
    });
  }

  lib::log::LoggerPtr l;
  SystemControllerDeps deps_;
  SystemControllerOptions options_;
  lib::utils::TimerPtr announce_;
  lib::utils::TimerPtr cleanup_;
  // Manual clean-up runs: their context ends with the controller. Two may
  // run at once, so an overlap reaches the command's own guard; one waits.
  static constexpr size_t kManualRuns = 2;
  lib::Context runsCtx_;
  lib::CancelFunc stopRuns_;
  // Last: dropped first, after the context has ended.
  std::unique_ptr<lib::utils::Executor> runs_ =
      std::make_unique<lib::utils::Executor>(lib::utils::Executor::Options{"http/SystemController", kManualRuns, 1});
};

}  // namespace

std::shared_ptr<SystemController> NewSystemController(SystemControllerDeps deps, SystemControllerOptions options) {
  return std::make_shared<systemController>(std::move(deps), std::move(options));
}

}  // namespace controller::http
