#include "internal/app/crash/crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace app::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::bo::access_bo::ErrorEvent;

constexpr size_t kMaxLine = 65536;
constexpr size_t kMaxBlockLines = 50;
constexpr int kTries = 10;

struct Line {
  std::string text;
  bool too_long = false;  // its text is not kept
};

std::vector<Line> ReadLines(std::istream& in) {
  std::vector<Line> lines;
  Line cur;
  bool any = false;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      char c = buf[i];
      any = true;
      if (c == '\n') {
        lines.push_back(std::move(cur));
        cur = Line{};
        any = false;
        continue;
      }
      if (cur.too_long) continue;
      if (cur.text.size() == kMaxLine) {
        cur.too_long = true;
        cur.text.clear();
        cur.text.shrink_to_fit();
        continue;
      }
      cur.text.push_back(c);
    }
  }
  if (any) lines.push_back(std::move(cur));
  return lines;
}

std::vector<Line> ReadFileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return ReadLines(in);
}

bool StartsWithDigit(const std::string& s) {
  return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0]));
}

// The line the standard-error redirection writes at every start.
bool IsStartLine(const Line& l) {
  return !l.too_long && StartsWithDigit(l.text) && l.text.find(" app start, version:") != std::string::npos;
}

std::string ScanLines(const std::vector<Line>& lines, size_t begin, size_t end) {
  std::string block;
  bool capturing = false;
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    const Line& l = lines[i];
    if (l.too_long) break;
    if (l.text.rfind("panic:", 0) == 0) {
      block = l.text;
      capturing = true;
      count = 1;
      continue;
    }
    if (!capturing) continue;
    if (count >= kMaxBlockLines || StartsWithDigit(l.text)) {
      capturing = false;
      continue;
    }
    block += '\n';
    block += l.text;
    ++count;
  }
  return block;
}

// Cuts at most max bytes, not inside a UTF-8 sequence.
std::string Cap(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

lib::Error WriteMarker(const std::string& path, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lib::Errorf("open %s: %s", path, std::strerror(errno));
  lib::Error err;
  ssize_t n;
  do {
    n = ::write(fd, "1", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) err = lib::Errorf("write %s: %s", path, n < 0 ? std::strerror(errno) : "short write");
  if (!err && sync && ::fsync(fd) != 0) err = lib::Errorf("sync %s: %s", path, std::strerror(errno));
  if (::close(fd) != 0 && !err) err = lib::Errorf("close %s: %s", path, std::strerror(errno));
  return err;
}

}  // namespace

CrashOptions CrashOptionsFromProps(const wrapper::prop::Props& props) {
  namespace keys = wrapper::prop::keys;
  CrashOptions o;
  o.TmpDir = props.GetString(keys::kPathData) + "/tmp";
  o.LogDir = props.GetString(keys::kPathLog);
  o.StdErrRedirected = props.GetBool(keys::kLogRedirectStdOutput) && props.GetString(keys::kUserAssetServe) != "brellin";
  return o;
}

std::string ScanLastPanicLineReader(std::istream& in) {
  auto lines = ReadLines(in);
  return ScanLines(lines, 0, lines.size());
}

std::string ScanLastPanicLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return ScanLastPanicLineReader(in);
}

std::string ReadLastPanicLine(const std::string& log_dir, bool this_run_logged) {
  // The backup is the older generation: read the two as one run of lines.
  std::vector<Line> lines = ReadFileLines((fs::path(log_dir) / "std.err.log.backup").string());
  const size_t in_backup = lines.size();
  for (auto& l : ReadFileLines((fs::path(log_dir) / "std.err.log").string())) lines.push_back(std::move(l));

  size_t end = lines.size();
  if (this_run_logged) {
    for (size_t i = lines.size(); i-- > 0;) {
      if (IsStartLine(lines[i])) {
        end = i;
        break;
      }
    }
  }
  size_t begin = 0;
  for (size_t i = end; i-- > 0;) {
    if (IsStartLine(lines[i])) {
      begin = i + 1;
      break;
    }
  }
  // The current file first, then the backup, as a rotation may have split the run.
  if (end > in_backup) {
    std::string text = ScanLines(lines, std::max(begin, in_backup), end);
    if (!text.empty()) return text;
  }
  if (begin < in_backup) return ScanLines(lines, begin, std::min(end, in_backup));
  return {};
}

void ReportCrashWithRetry(service::access_service::AccessService& access, const std::string& text,
                          const lib::log::LoggerPtr& l, lib::Sleeper& sleeper) {
  const std::vector<ErrorEvent> events = {ErrorEvent{"userRadidi.Crash", "service_crash", text}};
  const lib::Context ctx = lib::Context::Background();
  std::vector<lib::Error> failures;
  std::chrono::nanoseconds wait = 5s;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    lib::Error err = access.CollectError(ctx, events);
    if (!err) {
      l->Infof("crash_reporter: crash event reported successfully");
      return;
    }
    failures.push_back(lib::Wrapf(err, "try %d", attempt));
    if (attempt == kTries) break;
    sleeper.Sleep(ctx, wait);
    wait = std::min<std::chrono::nanoseconds>(wait * 2, 120s);
  }
  l->Warnf("crash_reporter: failed to report crash after retries: %v", lib::Join(std::move(failures)));
}

void DetectAndReportCrash(const CrashOptions& opts, service::access_service::AccessServicePtr access,
                          lib::log::LoggerPtr l) {
  const std::string first_boot = (fs::path(opts.TmpDir) / ".first_boot_done").string();
  const std::string clean_exit = (fs::path(opts.TmpDir) / ".clean_exit").string();
  struct stat st {};
  if (::stat(first_boot.c_str(), &st) != 0) {
    l->Infof("crash_reporter: first boot detected, skipping crash check");
    std::error_code ec;
    fs::create_directories(opts.TmpDir, ec);
    (void)WriteMarker(first_boot, false);
    return;
  }
  if (::stat(clean_exit.c_str(), &st) == 0) {
    l->Infof("crash_reporter: previous shutdown was clean");
    ::unlink(clean_exit.c_str());
    return;
  }
  l->Warnf("crash_reporter: previous crash detected, reading crash log...");
  std::string text = ReadLastPanicLine(opts.LogDir, opts.StdErrRedirected);
  if (text.empty()) {
    l->Warnf("crash_reporter: no panic line found in std.err.log, skipping report");
    return;
  }
  text = Cap(std::move(text), opts.MaxReportBytes);
  l->Warnf("crash_reporter: reporting crash: %s", text);
  if (!access) {
    l->Warnf("crash_reporter: no door-access service, crash not reported");
    return;
  }
  lib::SleeperPtr sleeper = opts.Sleeper ? opts.Sleeper : lib::RealSleeper();
  std::thread([access = std::move(access), text = std::move(text), l, sleeper] {
    try {
      ReportCrashWithRetry(*access, text, l, *sleeper);
    } catch (const std::exception& e) {
      l->Warnf("panic: %s", e.what());
    } catch (...) {
      l->Warnf("panic: unknown exception");
    }
  }).detach();
}

void WriteCleanExitSentinel(const std::string& tmp_dir, const lib::log::LoggerPtr& l) {
  std::string path = (fs::path(tmp_dir) / ".clean_exit").string();
  if (lib::Error err = WriteMarker(path, true))
    l->Warnf("crash_reporter: failed to write clean exit sentinel: %v", err);
}

}  // namespace app::crash
