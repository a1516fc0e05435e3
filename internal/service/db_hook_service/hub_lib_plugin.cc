// The Brellin event plugin: the hub reads the credentials itself, so each
// captured change only tells it which kind changed.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/db_hook_service/plugin_delegate.h"
#include "lib/log/logger.h"
#include "lib/utils/token_bucket.h"

namespace service::db_hook_service {
namespace {

constexpr std::chrono::seconds kInterval{1};

// What the timers reach: it outlives the plugin while a timer's work runs.
class HubLibCore final : public std::enable_shared_from_this<HubLibCore> {
 public:
  HubLibCore(brellin_service::BrellinServicePtr brellin, HubLibPluginOptions options)
      : l(lib::log::NewForSubModule("db_hook_service/hub_lib_plugin")),
        brellinService(std::move(brellin)),
        clock_(options.clock ? std::move(options.clock) : lib::SystemClock()),
        timers_(options.timers ? std::move(options.timers) : lib::utils::NewTimers()),
        ownTimers_(!options.timers) {
    auto [ctx, cancel] = lib::Context().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // The caller's notice goes at once when the name's second allows it; else
  // it is sent by a timer once the second is over (one per name however many
  // came), under the plugin's context, since the caller's has ended by then.
  void postUserRadidiEventThrottled(const lib::Context& ctx, const std::string& name) {
    {
      std::lock_guard<std::mutex> g(limiterMu);
      if (stopped_) return;
      auto& limiter = limiterFor(name);
      if (!limiter.Allow()) {
        if (!deferred_.count(name)) arm(name, limiter.Wait());
        l->Debugf("defer PostUserRadidiEvent %s (within %v)", name, std::chrono::nanoseconds(kInterval));
        return;
      }
      // This notice covers a deferred one of the name.
      if (auto it = deferred_.find(name); it != deferred_.end()) {
        it->second.timer->Stop();
        deferred_.erase(it);
      }
    }
    post(ctx, name);
  }

  void Stop() {
    std::map<std::string, Deferred> pending;
    {
      std::lock_guard<std::mutex> g(limiterMu);
      stopped_ = true;
      pending.swap(deferred_);
    }
    for (auto& [name, d] : pending) d.timer->Stop();
    cancel_();
    if (ownTimers_) timers_->StopAll();
  }

 private:
  // Under limiterMu.
  lib::utils::TokenBucket& limiterFor(const std::string& name) {
    auto& slot = limiters[name];
    if (!slot) slot = std::make_unique<lib::utils::TokenBucket>(1.0, 1, clock_);
    return *slot;
  }

  // A deferred notice's timer and the arm it came from.
  struct Deferred {
    lib::utils::TimerPtr timer;
    uint64_t seq = 0;
  };

  // Under limiterMu.
  void arm(const std::string& name, std::chrono::nanoseconds wait) {
    std::weak_ptr<HubLibCore> self = weak_from_this();
    const uint64_t seq = ++armSeq_;
    auto timer = timers_->AfterFunc("hub-lib-notice", wait, [self, name, seq] {
      if (auto core = self.lock()) core->fire(name, seq);
    });
    deferred_[name] = Deferred{std::move(timer), seq};
  }

  void fire(const std::string& name, uint64_t seq) {
    {
      std::lock_guard<std::mutex> g(limiterMu);
      // A timer that started while a notice took its place (or Stop ran) has
      // nothing left to do; the entry may already be a newer timer's.
      auto it = deferred_.find(name);
      if (it == deferred_.end() || it->second.seq != seq) return;
      deferred_.erase(it);
      if (stopped_) return;
      auto& limiter = limiterFor(name);
      if (!limiter.Allow()) {  // a late timer met a notice of the name first
        arm(name, limiter.Wait());
        return;
      }
    }
    post(ctx_, name);
  }

  void post(const lib::Context& ctx, const std::string& name) {
    if (auto err = brellinService->PostUserRadidiEvent(ctx, name, std::nullopt))
      l->Warnf("PostUserRadidiEvent failed: %v", err);
  }

  lib::log::LoggerPtr l;
  brellin_service::BrellinServicePtr brellinService;
  std::mutex limiterMu;
  std::map<std::string, std::unique_ptr<lib::utils::TokenBucket>> limiters;

  lib::ClockPtr clock_;
  lib::utils::TimersPtr timers_;
  bool ownTimers_;
  std::map<std::string, Deferred> deferred_;  // under limiterMu
  uint64_t armSeq_ = 0;                        // under limiterMu
  bool stopped_ = false;                       // under limiterMu
  lib::Context ctx_;
  lib::CancelFunc cancel_;
};

class HubLibHookPluginImpl final : public PavixHookPlugin {
 public:
  HubLibHookPluginImpl(brellin_service::BrellinServicePtr brellin, HubLibPluginOptions options)
      : core_(std::make_shared<HubLibCore>(std::move(brellin), std::move(options))) {}
  ~HubLibHookPluginImpl() override { core_->Stop(); }
  HubLibHookPluginImpl(const HubLibHookPluginImpl&) = delete;
  HubLibHookPluginImpl& operator=(const HubLibHookPluginImpl&) = delete;

  lib::Error UploadUserFaceRadidi(const lib::Context& ctx, const std::vector<db_hook_bo::UserFaceRadidiData>&) override {
    return notify(ctx, "event:face:update");
  }
  lib::Error UploadUserFingerprintRadidi(const lib::Context& ctx,
                                         const std::vector<db_hook_bo::UserFingerprintRadidiData>&) override {
    return notify(ctx, "event:fingerprint:update");
  }
  lib::Error UploadUserLicenseRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>&) override {
    return notify(ctx, "event:lpr:update");
  }
  lib::Error UploadUserNfcRadidi(const lib::Context& ctx, const std::vector<db_hook_bo::UserNfcRadidiData>&) override {
    return notify(ctx, "event:user-nfc:update");
  }
  lib::Error UploadUserPinCodeRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>&) override {
    // The hub knows the event by this spelling.
    return notify(ctx, "event:ping_code:update");
  }
  // The hub has no notice for QR codes.
  lib::Error UploadUserQrCodeRadidi(const lib::Context&, const std::vector<db_hook_bo::UserQrCodeRadidiData>&) override {
    return {};
  }
  lib::Error UploadUserKeyvaneRadidi(const lib::Context& ctx, const std::vector<db_hook_bo::UserKeyvaneData>&) override {
    return notify(ctx, "event:keyvane:update");
  }

 private:
  lib::Error notify(const lib::Context& ctx, const char* name) {
    core_->postUserRadidiEventThrottled(ctx, name);
    return {};
  }

  std::shared_ptr<HubLibCore> core_;
};

}  // namespace

PavixHookPluginPtr NewHubLibHookPluginImpl(std::shared_ptr<brellin_service::BrellinService> brellinService,
                                           HubLibPluginOptions options) {
  return std::make_shared<HubLibHookPluginImpl>(std::move(brellinService), std::move(options));
}

}  // namespace service::db_hook_service
