// How the previous run ended: a clean shutdown leaves ".clean_exit" and the
// first start of an installation leaves ".first_boot_done". Any later start
// without the clean-exit marker reports the previous run's last panic text,
// taken from the standard-error log, to the door-access application.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

#include "internal/service/access_service/access_service.h"
#include "lib/clock.h"
#include "lib/log/logger.h"

namespace wrapper::prop {
class Props;
}

namespace app::crash {

// The report carries at most this much of the panic text.
inline constexpr size_t kMaxReportBytes = 64 * 1024;

struct CrashOptions {
  // The markers' directory: path.data + "/tmp".
  std::string TmpDir;
  // The directory of "std.err.log" and "std.err.log.backup" (path.log).
  std::string LogDir;
  // True when this run's standard error goes to "std.err.log", so that the
  // last start line there is this run's own.
  bool StdErrRedirected = false;
  size_t MaxReportBytes = kMaxReportBytes;
  // The waits between report tries.
  lib::SleeperPtr Sleeper = lib::RealSleeper();
};

CrashOptions CrashOptionsFromProps(const wrapper::prop::Props& props);

// The check at start. Returns at once: a report goes out on a thread of its
// own through access; without a service a crash is only logged.
void DetectAndReportCrash(const CrashOptions& opts, service::access_service::AccessServicePtr access,
                          lib::log::LoggerPtr l);

// Writes ".clean_exit" into tmp_dir (which is not created here); a failure is logged.
void WriteCleanExitSentinel(const std::string& tmp_dir, const lib::log::LoggerPtr& l);

// The last panic block that the previous run wrote: its lines lie between the
// start line before this run's and this run's own start line (the end of the
// log when this run's standard error is not redirected). "std.err.log" is
// searched first, then the part of the run in "std.err.log.backup". Empty when none.
std::string ReadLastPanicLine(const std::string& log_dir, bool this_run_logged);

// The last panic block of a whole file (empty when it cannot be opened).
std::string ScanLastPanicLine(const std::string& path);
// The last panic block: a line beginning "panic:" and up to 49 lines after it,
// ended early by a line that begins with a digit (the next log line). A line
// longer than 65,536 bytes ends the scan.
std::string ScanLastPanicLineReader(std::istream& in);

// Sends the crash event, up to 10 tries, waiting 5 s after the first failure
// and doubling up to 120 s. Blocks; DetectAndReportCrash runs it on a thread.
void ReportCrashWithRetry(service::access_service::AccessService& access, const std::string& text,
                          const lib::log::LoggerPtr& l, lib::Sleeper& sleeper);

}  // namespace app::crash
