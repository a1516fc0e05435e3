#include "internal/app/app.h"

#include "internal/app/crash/crash.h"
#include "internal/app/process.h"
#include "internal/build/build.h"
#include "internal/service/host_service/host_service.h"
#include "lib/utils/timer.h"
#include "wrapper/prop/prop.h"

namespace app {

void UserRadidiApp::printAppBuildInfo() {
  const std::string line(48, '-');
  l->Infof("%s", line);
  l->Infof("VERSION: %s(%s), Build: %s", build::VersionName, build::VersionCode, build::BuildTime);
  l->Infof("COMMIT:%s ", build::Commit);
  l->Infof("%s", line);
}

void UserRadidiApp::listenStopSignals() {
  // The signal thread runs from the start of the process; from here on its
  // first signal shuts the application down (at once, when one came already).
  StopSignals::Process().OnStop([this](const char* name) {
    l->Warnf("========== APP SHUTTING DOWN (signal:%v)... ==========", name);
    lib::IgnoreError(Shutdown(lib::Context()), "Shutdown logs each failing step itself");
  });
}

void UserRadidiApp::listenHostInfoChangedEvent() {
  if (!Services.HostService) return;
  // The application outlives the host service's callback threads only while
  // it runs; the callback holds it by a weak reference.
  std::weak_ptr<UserRadidiApp> self = weak_from_this();
  Services.HostService->SetOnHostInfoChanged(
      [self](const service::host_service::ZelvoCoreInfo& old_info, const service::host_service::ZelvoCoreInfo& new_info) {
        auto app = self.lock();
        if (!app) return;
        app->checkHostNameChange(old_info, new_info);
        app->checkTimezoneChange(old_info, new_info);
      });
}

void UserRadidiApp::checkHostNameChange(const service::host_service::ZelvoCoreInfo& old_info,
                                        const service::host_service::ZelvoCoreInfo& new_info) {
  if (old_info.Name == new_info.Name || new_info.Name.empty()) return;
  l->Infof("console name changed old:%v new:%v", old_info.Name, new_info.Name);
  // The wallet-pass service's organisation name check joins here when it exists.
}

void UserRadidiApp::checkTimezoneChange(const service::host_service::ZelvoCoreInfo& old_info,
                                        const service::host_service::ZelvoCoreInfo& new_info) {
  if (old_info.Timezone != new_info.Timezone && !new_info.Timezone.empty())
    l->Infof("timezone changed old:%v new:%v", old_info.Timezone, new_info.Timezone);
}

lib::Error UserRadidiApp::Run(const lib::Context& ctx) {
  l = lib::log::NewForSubModule("app/UserRadidiApp");
  printAppBuildInfo();
  if (Props && PreviousRun == crash::PreviousRun::kCrashed)
    crash::ReportPreviousCrash(crash::CrashOptionsFromProps(*Props), AccessAPI, l);
  listenStopSignals();
  listenHostInfoChangedEvent();
  if (auto err = Middlewares->Run(ctx)) {
    l->Warnf("UserRadidiApp failed to run middlewares: %v", err);
    return err;
  }
  return {};
}

lib::Error UserRadidiApp::Shutdown(const lib::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_begun_) return {};
    shutdown_begun_ = true;
  }
  auto log = l ? l : lib::log::NewForSubModule("app/UserRadidiApp");
  log->Infof("UserRadidiApp shutting down...");
  if (Timers) Timers->StopAll();
  if (auto err = Middlewares->Shutdown(ctx)) {
    log->Warnf("Shutdown middlewares failed %v", err);
  } else {
    log->Infof("stopping app(middlewares)...done");
  }
  if (Props) crash::WriteCleanExitSentinel(crash::CrashOptionsFromProps(*Props).TmpDir, log);
  // Notify under the lock: the main thread may end the process, and free this
  // object, as soon as it sees the flag.
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_done_ = true;
  cv_.notify_all();
  return {};
}

void UserRadidiApp::WaitForShutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!shutdown_begun_) return;
  cv_.wait(lock, [this] { return shutdown_done_; });
}

}  // namespace app
