// How the previous run ended: a clean shutdown leaves ".clean_exit" and the
// first start of an installation leaves ".first_boot_done". Any later start
// without the clean-exit marker reports the last panic text of the
// standard-error log to the door-access application, once: ".crash_reported"
// remembers which panic was last reported.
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

enum class PreviousRun : int { kFirstBoot, kClean, kCrashed };

// The first half of the check, made as early in the start as the logger
// allows, so that a start that fails or crashes later never reads as clean:
// writes ".first_boot_done" at the first start, else takes ".clean_exit" away.
PreviousRun CheckPreviousRun(const CrashOptions& opts, const lib::log::LoggerPtr& l);

// The second half, for a previous run that crashed: finds the last panic text
// and reports it unless it was reported before. Returns at once: a report goes
// out on a thread of its own through access; without a service it is only logged.
void ReportPreviousCrash(const CrashOptions& opts, service::access_service::AccessServicePtr access,
                         const lib::log::LoggerPtr& l);

// Both halves at once.
void DetectAndReportCrash(const CrashOptions& opts, service::access_service::AccessServicePtr access,
                          lib::log::LoggerPtr l);

// Writes ".clean_exit" into tmp_dir (which is not created here); a failure is logged.
void WriteCleanExitSentinel(const std::string& tmp_dir, const lib::log::LoggerPtr& l);

// The last panic block written before this run: before this run's own start
// line, or up to the end of the log when this run's standard error is not
// redirected. "std.err.log" is searched first, then "std.err.log.backup".
// Runs that ended without a panic (killed, or a start that failed) do not
// hide an earlier run's panic.
struct Panic {
  std::string text;
  // Names this panic among all others: a digest of its text and of the start
  // line of the run that wrote it.
  std::string id;
};
// Empty when there is none, and when this run's standard error is redirected
// but "std.err.log" cannot be read (this run's place in the log is unknown).
Panic ReadLastPanic(const std::string& log_dir, bool this_run_logged);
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
