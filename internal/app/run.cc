#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "internal/app/app.h"
#include "internal/app/crash/crash.h"
#include "internal/app/flags.h"
#include "internal/app/instance.h"
#include "internal/app/process.h"
#include "internal/build/build.h"
#include "lib/format.h"
#include "wrapper/prop/prop.h"

namespace app {

namespace {

// Standard output and error as the process found them, before the logger
// service may have redirected both into the log directory.
struct OriginalStreams {
  int err_fd = -1;
  struct stat out {};
  bool out_known = false;

  void Save() {
    err_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    out_known = ::fstat(STDOUT_FILENO, &out) == 0;
  }
  // True when standard output is no longer the stream the process began with.
  bool OutMoved() const {
    struct stat now {};
    if (!out_known || ::fstat(STDOUT_FILENO, &now) != 0) return false;
    return now.st_dev != out.st_dev || now.st_ino != out.st_ino;
  }
};

OriginalStreams& Original() {
  static OriginalStreams o;
  return o;
}

void WriteFd(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Say(const std::string& text) {
  std::string line = OneLine(text) + "\n";
  std::fflush(stdout);
  WriteFd(STDOUT_FILENO, line);
  // Where standard output went to a log file, whoever started the process
  // still sees why it ended.
  if (Original().err_fd >= 0 && Original().OutMoved()) WriteFd(Original().err_fd, line);
}

int ExitFailed(const lib::Error& err) {
  Say(lib::Sprintf("run Zelvo User Radidi failed %v", err));
  return 1;
}

// A start ended by a stop signal is a clean end: no failure, and the next
// start must not take it for a crash.
int ExitStopped(const char* signal_name) {
  Say(lib::Sprintf("Zelvo User Radidi stopped during start (signal:%s)", signal_name));
  // Only the instance that holds the workspace owns its markers.
  if (HoldsWorkspaceLock() && !wrapper::prop::GetDataDir().empty())
    crash::WriteCleanExitSentinel(wrapper::prop::GetTmpDir(), lib::log::NewForSubModule("app/UserRadidiApp"));
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv, const InitFunc& init) {
  BlockStopSignals();
  InstallCrashHandlers();
  Original().Save();
  // A peer that goes away is an error on the write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  FlagSet flags("Zelvo User Radidi Backend");
  flags.String("prop", "", "path of app props");
  flags.Int("procs", AvailableProcs(), "how many procs used");
  flags.Bool("restore_start", false, "restore start");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = flags.Parse(args)) return ExitFailed(err);
  if (flags.help()) {
    std::string usage = flags.Usage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }

  LimitProcs(flags.GetInt("procs"));
  // Stop signals count from here: during the assembly they cancel it.
  StopSignals& stops = StopSignals::Process();
  stops.Start();
  if (const char* name = stops.Received()) return ExitStopped(name);
  auto assembled = init(stops.Context(), flags.GetString("prop"));
  if (const char* name = stops.Received()) return ExitStopped(name);
  if (!assembled) return ExitFailed(assembled.error());
  build::SetRestoreStart(flags.GetBool("restore_start"));

  auto& app = assembled->app;
  lib::Error err = app->Run(stops.Context());
  if (assembled->cleanup) assembled->cleanup();
  // The endless part lets go of the main thread while the shutdown is still
  // finishing on the signal thread; the process ends only after it.
  app->WaitForShutdown();
  if (err) return ExitFailed(err);
  return 0;
}

}  // namespace app
