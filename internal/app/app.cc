#include "internal/app/app.h"

#include "internal/app/crash/crash.h"
#include "internal/app/process.h"
#include "internal/build/build.h"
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

lib::Error UserRadidiApp::Run(const lib::Context& ctx) {
  l = lib::log::NewForSubModule("app/UserRadidiApp");
  printAppBuildInfo();
  if (Props && PreviousRun == crash::PreviousRun::kCrashed)
    crash::ReportPreviousCrash(crash::CrashOptionsFromProps(*Props), AccessAPI, l);
  listenStopSignals();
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
