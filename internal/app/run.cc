#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "internal/app/app.h"
#include "internal/app/flags.h"
#include "internal/app/process.h"
#include "internal/build/build.h"
#include "lib/format.h"

namespace app {

namespace {

int ExitFailed(const lib::Error& err) {
  std::string line = lib::Sprintf("run Zelvo User Radidi failed %v\n", err);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int RunMain(int argc, char** argv, const InitFunc& init) {
  BlockStopSignals();
  InstallCrashHandlers();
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
  auto assembled = init(flags.GetString("prop"));
  if (!assembled) return ExitFailed(assembled.error());
  build::SetRestoreStart(flags.GetBool("restore_start"));

  auto& app = assembled->app;
  lib::Error err = app->Run(lib::Context());
  if (assembled->cleanup) assembled->cleanup();
  // The endless part lets go of the main thread while the shutdown is still
  // finishing on the signal thread; the process ends only after it.
  app->WaitForShutdown();
  if (err) return ExitFailed(err);
  return 0;
}

}  // namespace app
