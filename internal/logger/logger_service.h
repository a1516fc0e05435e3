// The logger service: chooses and reads the logger configuration, makes the
// log directory, optionally redirects standard output and error into it (kept
// small by a size check every 30 seconds), and installs the configured
// sub-module factory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/log/v2/config.h"
#include "lib/log/v2/factory.h"
#include "lib/result.h"

namespace logger {

struct LoggerOptions {
  std::string Path;  // path.log
  // log.redirect_std_output and not in Brellin mode.
  bool RedirectStdOutputToFile = false;
  std::string FilenameOfRedirectStdOutput = "std.log";
  std::string FilenameOfRedirectStdError = "std.err.log";
  // The size at which either file is rotated.
  int64_t MaxSizeOfRedirectStdOutputFile = 1048576;
  lib::log::v2::Config Config;
};

// Time and factory settings; the defaults are the real ones.
struct LoggerServiceTiming {
  lib::ClockPtr clock;      // the start lines' time stamps
  lib::SleeperPtr sleeper;  // the 30-second wait of the size check
  lib::log::v2::FactoryOptions factory;
};

class LoggerServiceImpl {
 public:
  static constexpr std::chrono::seconds kSizeCheckInterval{30};

  explicit LoggerServiceImpl(LoggerOptions opts, LoggerServiceTiming timing = {});
  // Stops the size check and waits for it.
  ~LoggerServiceImpl();
  LoggerServiceImpl(const LoggerServiceImpl&) = delete;
  LoggerServiceImpl& operator=(const LoggerServiceImpl&) = delete;

  // Makes the log directory, redirects standard output and error when asked,
  // installs the configured factory. Fails when the configuration cannot be
  // prepared ("log directory is empty").
  lib::Error Prepare();

  // Closable: Close runs the close callback once; the size check ends after
  // its next run. Report passes the first error to the error callback.
  void Close();
  bool IsClosed() const;
  void Report(lib::Error err);
  void SetCloseCallback(std::function<void()> fn);
  void SetCloseHandler(std::function<void()> fn);
  void SetErrorCallback(std::function<void(lib::Error)> fn);

  const LoggerOptions& Options() const { return opts_; }
  const std::string& LogDirectory() const { return log_directory_; }

  // One size check of standard output's file, then standard error's.
  void CheckStdFiles();

 private:
  lib::log::LoggerPtr L() const;
  void SetL(lib::log::LoggerPtr l);
  void Redirect(int fd, const std::string& filename);
  void CheckStdFile(bool error_file);
  void StartSizeCheck();

  LoggerOptions opts_;
  LoggerServiceTiming timing_;
  std::string log_directory_;

  mutable std::mutex mu_;  // guards l_ and the callbacks
  lib::log::LoggerPtr l_;
  std::function<void()> close_func_;
  std::function<void(lib::Error)> error_func_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reported_{false};

  lib::CancelFunc stop_;
  std::thread size_check_;
};

// Builds the options from the properties, reads the configuration of the mode
// (test.yaml in test mode, dev.yaml with log.debug, else prd.yaml, in
// configs/logger under the static directory) and prepares the service.
lib::Result<std::shared_ptr<LoggerServiceImpl>> NewUserRadidiLoggerService(
    LoggerServiceTiming timing = {});

// A console logger of the default factory.
lib::log::LoggerPtr NewDefaultLogger(std::string_view name);
// The configured logger "app/default", set by Prepare (a console logger before).
lib::log::LoggerPtr DefaultLogger();
// Sets DefaultLogger to NewForSubModule ("app/default").
void InitDefaultLogger();

}  // namespace logger
