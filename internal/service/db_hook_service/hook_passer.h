// The capture mode: which peer, if any, receives what the change capture
// collects. Brellin mode is fixed at start; the two door-access flags follow
// the door-access application's setup state, polled in the background and
// reported through the HTTP front, and are stored as "pavix-setup" and
// "vyrne-setup" for the services that read the setup state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/service/db_hook_service/hook_status.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace data::cfgs {
class LocalConfigs;
}
namespace service::access_service::api {
class AccessAPI;
}

namespace service::db_hook_service {

struct HookPasserOptions {
  std::shared_ptr<wrapper::prop::Props> props;  // null: the process-wide properties
  lib::SleeperPtr sleeper;                      // the back-off and the ticker; null: real sleeps
};

class HookPasserImpl final : public HookStatus {
 public:
  static constexpr std::chrono::seconds kTick{600};
  static constexpr int kMaxBackOffSeconds = 300;

  HookPasserImpl(std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                 std::shared_ptr<access_service::api::AccessAPI> accessAPI, HookPasserOptions options = {});
  // Stops the poller and waits for it (a query in flight ends with its time-out).
  ~HookPasserImpl() override;
  HookPasserImpl(const HookPasserImpl&) = delete;
  HookPasserImpl& operator=(const HookPasserImpl&) = delete;

  // The capture guard: allowed when ctx holds an enabled hook context and a
  // mode flag is set. ctx is returned unchanged.
  std::pair<lib::Context, bool> AllowHook(const lib::Context& ctx) const;

  bool GetVyrneLibStatus() const override;
  bool GetVyrnePavixStatus() const override;
  bool getNexilPavixStatus() const;
  // Set the flag, then store it; a storing failure is dropped.
  lib::Error setNexilPavixStatus(bool on);
  lib::Error setVyrnePavixStatus(bool on);
  // The stored "pavix-setup" (false when absent); the in-memory flag is not read.
  lib::Result<bool> getPavixStatusFromConfig() const;

 private:
  void checkPavixStatus();
  // One query; false when it failed or gave no record.
  bool applyStatus(bool onlyChanges);

  lib::log::LoggerPtr l;
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs;
  std::shared_ptr<access_service::api::AccessAPI> accessAPI;
  mutable std::mutex mx;
  bool memoryNexilPavixState = false;
  bool memoryVyrnePavixState = false;
  bool memoryVyrneLibState = false;
  // Flags are read on every captured statement: a lock-free copy for AllowHook.
  std::atomic<bool> anySet_{false};

  lib::SleeperPtr sleeper_;
  lib::Context stopCtx_;
  lib::CancelFunc stop_;
  std::thread poller_;
};
using HookPasserImplPtr = std::shared_ptr<HookPasserImpl>;

HookPasserImplPtr NewHookPasserImpl(std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                    std::shared_ptr<access_service::api::AccessAPI> accessAPI,
                                    HookPasserOptions options = {});

}  // namespace service::db_hook_service
