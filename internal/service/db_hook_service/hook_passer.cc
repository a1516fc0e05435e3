/*
 * Holds the mode flags that decide whether writes are captured, and answers for one context at a
 * time through AllowHook. The flags change under mx, and anySet_ repeats their combined value so
 * that AllowHook needs no lock. The constructor either fixes one mode from a property and starts
 * no thread, or seeds two flags from the stored configuration and starts a poller. The poller asks
 * the access service until it gets a first answer and then looks for changes at intervals, using
 * the same setters as other callers; these update memory first and the store second.
 */
#include "internal/service/db_hook_service/hook_passer.h"

#include "internal/data/cfgs/local_configs.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "lib/records/json.h"
#include "lib/retry/retry.h"
#include "lib/utils/executor.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace {

// These keys name stored values; under a changed key the state saved before a restart would not be
// found.
constexpr std::string_view kPavixSetup = "pavix-setup";
constexpr std::string_view kVyrneSetup = "vyrne-setup";

std::string StatusJSON(const access_service::api::access_bo::PavixStatus& s) {
  lib::records::JsonWriter w;
  s.WriteJSON(w);
  auto text = w.Finish();
  return text ? *text : std::string("{}");
}

}  // namespace

HookPasserImpl::HookPasserImpl(std::shared_ptr<data::cfgs::LocalConfigs> cfg,
                               std::shared_ptr<access_service::api::AccessAPI> api, HookPasserOptions options)
    : l(lib::log::NewForSubModule("service/db_hook")),
      localConfigs(std::move(cfg)),
      accessAPI(std::move(api)),
      sleeper_(options.sleeper ? std::move(options.sleeper) : lib::RealSleeper()) {
  auto props = options.props ? options.props : wrapper::prop::Get();
  // This mode has no poller: the early return leaves stop_ empty and poller_ not joinable, and the
  // destructor checks for both.
  if (props && props->GetString(wrapper::prop::keys::kUserAssetServe) == "brellin") {
    {
      std::lock_guard<std::mutex> g(mx);
      memoryVyrneLibState = true;
      anySet_ = true;
    }
    l->Infof("hook enable states, vyrne_lib: %v", true);
    return;
  }
  // A restart must not lose the changes made before the first poll while the
  // stored state says set up; the first poll corrects a stale flag.
  if (localConfigs) {
    // Can only raise a flag. A failed read or a missing value leaves it off, the same as a stored
    // false.
    auto seed = [&](std::string_view key, bool& flag) {
      auto v = localConfigs->GetBool(lib::Context(), key);
      if (v && v->value_or(false)) flag = true;
    };
    std::lock_guard<std::mutex> g(mx);
    seed(kPavixSetup, memoryNexilPavixState);
    seed(kVyrneSetup, memoryVyrnePavixState);
    anySet_ = memoryNexilPavixState || memoryVyrnePavixState;
  }
  // The context must be in place before the thread starts, since the poller reads stopCtx_ from
  // its first query on.
  auto [ctx, cancel] = lib::Context().WithCancel();
  stopCtx_ = ctx;
  stop_ = cancel;
  poller_ = lib::utils::StartSafeThread("hook-pavix-poller", [this] { checkPavixStatus(); });
}

HookPasserImpl::~HookPasserImpl() {
  // Cancel comes before join: the poller's loop ends only when its context does, so joining first
  // would wait forever. The join keeps the thread from using members that are being destroyed.
  if (stop_) stop_();
  if (poller_.joinable()) poller_.join();
}

std::pair<lib::Context, bool> HookPasserImpl::AllowHook(const lib::Context& ctx) const {
  auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
  // A context without hook data, or with it disabled, is refused whatever the flags say.
  if (!hook || hook->Disabled()) return {ctx, false};
  return {ctx, anySet_.load(std::memory_order_acquire)};
}

bool HookPasserImpl::GetVyrneLibStatus() const {
  std::lock_guard<std::mutex> g(mx);
  return memoryVyrneLibState;
}

bool HookPasserImpl::GetVyrnePavixStatus() const {
  std::lock_guard<std::mutex> g(mx);
  return memoryVyrnePavixState;
}

bool HookPasserImpl::getNexilPavixStatus() const {
  std::lock_guard<std::mutex> g(mx);
  return memoryNexilPavixState;
}

lib::Error HookPasserImpl::setNexilPavixStatus(bool on) {
  {
    std::lock_guard<std::mutex> g(mx);
    memoryNexilPavixState = on;
    // Recomputed from all three flags, so turning this mode off while another is on keeps capture
    // running.
    anySet_ = memoryNexilPavixState || memoryVyrnePavixState || memoryVyrneLibState;
  }
  // Done after the lock is released, so a slow store doesn't hold up readers of the flags.
  if (localConfigs)
    lib::IgnoreError(localConfigs->SetBool(lib::Context(), kPavixSetup, on), "the flag in memory is what counts");
  return {};
}

lib::Error HookPasserImpl::setVyrnePavixStatus(bool on) {
  {
    std::lock_guard<std::mutex> g(mx);
    memoryVyrnePavixState = on;
    anySet_ = memoryNexilPavixState || memoryVyrnePavixState || memoryVyrneLibState;
  }
  if (localConfigs)
    lib::IgnoreError(localConfigs->SetBool(lib::Context(), kVyrneSetup, on), "the flag in memory is what counts");
  return {};
}

// Reads the store and not the flag in memory, so the two can differ after a failed write. A
// missing value counts as false, a failed read is returned as an error.
lib::Result<bool> HookPasserImpl::getPavixStatusFromConfig() const {
  if (!localConfigs) return false;
  auto v = localConfigs->GetBool(lib::Context(), kPavixSetup);
  if (!v) {
    l->Warnf("failed to get pavix setup from config: %v", v.error());
    return lib::Fail(v.error());
  }
  return v->value_or(false);
}

// Returns whether an answer came, not whether anything changed. The first poll (false) logs the
// answer and applies each flag it carries; later ones (true) set just the flags that differ and
// warn on failure. With nexil off and an answer that says enabled, a later poll sets it and logs
// the new states.
bool HookPasserImpl::applyStatus(bool onlyChanges) {
  const bool nexil = getNexilPavixStatus();
  const bool vyrne = GetVyrnePavixStatus();
  auto r = accessAPI->GetPavixStatus(stopCtx_);
  if (!r || !*r) {
    if (onlyChanges) {
      lib::Error err = r ? lib::NewError("no setup state in the answer") : r.error();
      l->Warnf("query pavix status failed %v", err);
    }
    return false;
  }
  const auto& s = **r;
  if (!onlyChanges) l->Infof("query pavix status %v", StatusJSON(s));
  // An answer without this field leaves the flag as it is instead of turning it off.
  if (s.VyrneEnabled && (!onlyChanges || *s.VyrneEnabled != vyrne))
    lib::IgnoreError(setVyrnePavixStatus(*s.VyrneEnabled), "never fails");
  // Both fields must be set before the flag is touched; a partial answer changes nothing.
  if (s.Enabled && s.IsMigrateEnd) {
    const bool enabled = access_service::api::access_bo::IsEnabled(*r);
    if (!onlyChanges || enabled != nexil) lib::IgnoreError(setNexilPavixStatus(enabled), "never fails");
  }
  if (!onlyChanges) return true;
  const bool nowNexil = getNexilPavixStatus();
  const bool nowVyrne = GetVyrnePavixStatus();
  if (nowNexil != nexil || nowVyrne != vyrne)
    l->Infof("hook enable states, nexil_pavix: %v, vyrne_pavix: %v", nowNexil, nowVyrne);
  return true;
}

void HookPasserImpl::checkPavixStatus() {
  // The injected sleeper also times the waits between retries, so a test controls those as well as
  // the ticks.
  std::vector<lib::retry::Option> opts = {
      lib::retry::BackoffMaxIntervalSeconds(kMaxBackOffSeconds),
      [s = sleeper_](lib::retry::Config& c) { c.Put("sleeper", s); },
  };
  auto err = lib::retry::NewBackOff()->Do(
      stopCtx_,
      [this](lib::retry::RetryContext&) -> lib::retry::RetryResult {
        if (!applyStatus(false)) return {lib::NewError("query pavix status failed"), true};
        return {};
      },
      opts);
  if (err) return;  // stopped
  // Reached after the first answer. From here a failed poll is not retried early: the flags stay
  // and the next tick asks again.
  l->Infof("hook enable states, nexil_pavix: %v, vyrne_pavix: %v", getNexilPavixStatus(), GetVyrnePavixStatus());
  while (sleeper_->Sleep(stopCtx_, kTick)) applyStatus(true);
}

HookPasserImplPtr NewHookPasserImpl(std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                    std::shared_ptr<access_service::api::AccessAPI> accessAPI,
                                    HookPasserOptions options) {
  return std::make_shared<HookPasserImpl>(std::move(localConfigs), std::move(accessAPI), std::move(options));
}

}  // namespace service::db_hook_service
