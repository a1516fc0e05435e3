/*
 * Turns the application's properties into a prepared logger service. A YAML file is chosen and
 * read, the directory and salt are laid over it, and Prepare makes the directory, redirects the
 * standard streams if asked and installs the logger factory. A background thread then copies an
 * oversized output file to a backup and empties it in place through the descriptors Redirect set
 * up. One mutex guards the service's logger and callbacks, which are copied out before use. Until
 * Prepare has run, that logger is null and the log directory is empty.
 */
#include "internal/logger/logger_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/build/build.h"
#include "internal/pkg/env/env.h"
#include "lib/format.h"
#include "lib/log/v2/time_format.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace logger {
namespace {

// The process umask narrows both modes further; with 022 they stay 0750 and 0640.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// An empty directory gives the bare name, so the path is relative to the working directory.
// Normalising only edits the text: "/a/./b" and "std.log" give "/a/b/std.log".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::mutex& DefaultLoggerMutex() {
  static std::mutex mu;
  return mu;
}
lib::log::LoggerPtr& DefaultLoggerSlot() {
  static lib::log::LoggerPtr l;
  return l;
}

// Serialises Close across every service, as one close lock does for all closables.
std::mutex& CloseMutex() {
  static std::mutex mu;
  return mu;
}

// Tries every prefix in turn: "/a/b" means "/", "/a", then "/a/b", where existing ones pass as
// EEXIST. Returns 0 or the first other errno.
int MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

lib::Error CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return lib::Errorf("open %s: %s", from, std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(in);
    return lib::Errorf("open %s: %s", to, std::strerror(e));
  }
  char buf[64 * 1024];
  lib::Error err;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = lib::Errorf("read %s: %s", from, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // A write may take fewer bytes than offered: after 40000 of 65536, the next one starts at buf
    // + 40000 with 25536 left.
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = lib::Errorf("write %s: %s", to, std::strerror(errno));
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop.
    if (err) break;
  }
  ::close(in);
  // Close can report a delayed write failure, but an earlier error takes precedence.
  if (::close(out) != 0 && !err) err = lib::Errorf("close %s: %s", to, std::strerror(errno));
  return err;
}

}  // namespace

LoggerServiceImpl::LoggerServiceImpl(LoggerOptions opts, LoggerServiceTiming timing)
    : opts_(std::move(opts)), timing_(std::move(timing)) {
  if (!timing_.clock) timing_.clock = lib::SystemClock();
  if (!timing_.sleeper) timing_.sleeper = lib::RealSleeper();
  // The service's own close step does nothing.
  close_func_ = [] {};
}

LoggerServiceImpl::~LoggerServiceImpl() {
  closed_ = true;
  // The thread uses this object, so it must end before the members go. Cancelling first cuts its
  // wait short; otherwise the join could last a whole interval.
  if (stop_) stop_();
  if (size_check_.joinable()) size_check_.join();
}

lib::log::LoggerPtr LoggerServiceImpl::L() const {
  std::lock_guard<std::mutex> lock(mu_);
  return l_;
}

void LoggerServiceImpl::SetL(lib::log::LoggerPtr l) {
  std::lock_guard<std::mutex> lock(mu_);
  l_ = std::move(l);
}

lib::Error LoggerServiceImpl::Prepare() {
  // A first logger for the warnings of the steps below; it is replaced once the configured factory
  // is in place.
  SetL(lib::log::NewForSubModule("LoggerService"));

  struct stat st {};
  if (::stat(opts_.Path.c_str(), &st) != 0) MakeDirs(opts_.Path);  // an error is ignored
  {
    std::error_code ec;
    // Made absolute so that a later change of working directory does not move the files.
    // Normalising keeps a trailing slash, which is cut off except for the root "/".
    auto abs = std::filesystem::absolute(opts_.Path, ec);
    log_directory_ = ec ? std::string() : abs.lexically_normal().string();
    if (!log_directory_.empty() && log_directory_.size() > 1 && log_directory_.back() == '/')
      log_directory_.pop_back();
  }

  if (opts_.RedirectStdOutputToFile) {
    StartSizeCheck();
    Redirect(STDOUT_FILENO, opts_.FilenameOfRedirectStdOutput);
    Redirect(STDERR_FILENO, opts_.FilenameOfRedirectStdError);
  }

  if (lib::Error err = lib::log::v2::InitFromConfigForSubModule(opts_.Config, timing_.factory)) {
    L()->Warnf("init logger from config failed: %v", err);
    return err;
  }
  SetL(lib::log::NewForSubModule("LoggerService"));
  lib::log::SetDefaultCreator(
      [](std::string_view name, lib::log::Level) { return lib::log::New(name); });
  InitDefaultLogger();
  return {};
}

void LoggerServiceImpl::Redirect(int fd, const std::string& filename) {
  std::string path = Join(log_directory_, filename);
  // O_APPEND is what makes the truncation in CheckStdFile work: a writer with its own offset would
  // leave a gap of zero bytes. O_CLOEXEC covers only this descriptor, as dup2 does not pass it on.
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, kFileMode);
  if (file < 0) {
    L()->Warnf("open std output failed %v", lib::Errorf("open %s: %s", path, std::strerror(errno)));
    return;
  }
  FILE* stream = fd == STDOUT_FILENO ? stdout : stderr;
  // Text still buffered must go to the old destination before the descriptor is replaced.
  std::fflush(stream);
  ::dup2(file, fd);
  ::close(file);
  std::string line = lib::log::v2::Rfc3339(timing_.clock->Now()) + " app start, version: " +
                     build::VersionName + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void LoggerServiceImpl::StartSizeCheck() {
  auto [ctx, cancel] = lib::Context::Background().WithCancel();
  stop_ = cancel;
  size_check_ = std::thread([this, ctx = ctx] {
    // The wait comes first, so the first check runs one interval after the start, when the files
    // have been opened.
    while (timing_.sleeper->Sleep(ctx, kSizeCheckInterval)) {
      CheckStdFiles();
      if (IsClosed()) break;
    }
  });
}

void LoggerServiceImpl::CheckStdFiles() {
  CheckStdFile(false);
  CheckStdFile(true);
}

void LoggerServiceImpl::CheckStdFile(bool error_file) {
  const std::string path =
      Join(log_directory_, error_file ? opts_.FilenameOfRedirectStdError : opts_.FilenameOfRedirectStdOutput);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // The limit itself counts as too large: 1048576 bytes rotate, 1048575 do not.
  if (st.st_size < opts_.MaxSizeOfRedirectStdOutputFile) return;
  auto l = L();
  if (error_file) l->Infof("start rotate %v for error log", path);
  else l->Infof("start rotate %v", path);
  const std::string backup = path + ".backup";
  struct stat bs {};
  if (::stat(backup.c_str(), &bs) == 0) {
    ::unlink(backup.c_str());
    l->Infof(error_file ? "delete backup of std error" : "delete backup");
  }
  // Copied, not renamed, because the open descriptors would follow a renamed file. If the copy
  // fails, the file keeps its content and the next check tries again.
  if (lib::Error err = CopyFile(path, backup)) {
    l->Warnf("copy daemon log file to backup failed %v", err);
    return;
  }
  // Writers append, so they go on at the start of the emptied file.
  if (::ftruncate(error_file ? STDERR_FILENO : STDOUT_FILENO, 0) != 0) return;
  l->Warnf(error_file ? "rotate std-error logs success" : "rotate success");
}

void LoggerServiceImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(CloseMutex());
    // Test and set happen under one lock, so of two simultaneous callers only one reaches the
    // callback.
    if (closed_) return;
    closed_ = true;
  }
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = close_func_;
  }
  // Called with no lock held, so the callback may use this service again without deadlock.
  if (fn) fn();
}

bool LoggerServiceImpl::IsClosed() const { return closed_; }

void LoggerServiceImpl::Report(lib::Error err) {
  // The first call takes the only slot, even when no callback is set yet.
  if (reported_.exchange(true)) return;
  std::function<void(lib::Error)> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = error_func_;
  }
  if (fn) fn(std::move(err));
}

void LoggerServiceImpl::SetCloseCallback(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  close_func_ = std::move(fn);
}

void LoggerServiceImpl::SetCloseHandler(std::function<void()> fn) { SetCloseCallback(std::move(fn)); }

void LoggerServiceImpl::SetErrorCallback(std::function<void(lib::Error)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  error_func_ = std::move(fn);
}

lib::Result<std::shared_ptr<LoggerServiceImpl>> NewUserRadidiLoggerService(LoggerServiceTiming timing) {
  namespace prop = wrapper::prop;
  LoggerOptions opts;
  opts.Path = prop::GetLog();
  opts.RedirectStdOutputToFile = prop::GetRedirectStdOutput() && !prop::IsServeBrellin();

  // Test mode wins over the debug property.
  std::string name = "prd.yaml";
  if (pkg::env::IsTesting()) name = "test.yaml";
  else if (prop::IsLogDebug()) name = "dev.yaml";
  std::string file = Join(Join(prop::GetStatic(), "configs/logger"), name);
  auto cfg = lib::log::v2::ReadConfigFromFile(file);
  if (!cfg) {
    // No configured logger exists yet, so the failure goes straight to standard output.
    std::string line = lib::Sprintf("user-assets-logger: read config from file: %v failed: %v \n", file,
                                    cfg.error());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return lib::Fail(cfg.error());
  }
  // Replaces any directory given in the file.
  cfg->directory = opts.Path;
  // The masking salt is a setting; the built-in value stays its default.
  std::string salt = prop::Get()->GetString(prop::keys::kLogMaskSalt);
  if (!salt.empty()) cfg->builtin_mask_salt = salt;
  opts.Config = std::move(*cfg);

  auto svc = std::make_shared<LoggerServiceImpl>(std::move(opts), std::move(timing));
  if (lib::Error err = svc->Prepare()) {
    std::string line = "logger: prepare failed " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // Returning drops the last reference, so the destructor also ends a size check already
    // started.
    return lib::Fail(err);
  }
  return svc;
}

lib::log::LoggerPtr NewDefaultLogger(std::string_view name) { return lib::log::New(name); }

lib::log::LoggerPtr DefaultLogger() {
  {
    std::lock_guard<std::mutex> lock(DefaultLoggerMutex());
    if (DefaultLoggerSlot()) return DefaultLoggerSlot();
  }
  return lib::log::New("app/default");
}

void InitDefaultLogger() {
  // Built before locking, so the factory does not run under the mutex.
  auto l = lib::log::NewForSubModule("app/default");
  std::lock_guard<std::mutex> lock(DefaultLoggerMutex());
  DefaultLoggerSlot() = std::move(l);
}

}  // namespace logger
