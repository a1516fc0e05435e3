/*
 * Decides at start whether the previous run crashed and, if so, sends its last panic to the
 * door-access service. Marker files in the temporary directory carry the state between runs: one
 * says that a first start took place, one that the last shutdown was orderly, one which panic was
 * already reported. The panic text comes from the redirected standard error log and its backup.
 * The check has to run before this run writes its own clean-exit marker, and sending happens on a
 * detached thread so that start is not held up.
 */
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
#include "lib/utils/sigstack.h"
#include "lib/utils/utils.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace app::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::bo::access_bo::ErrorEvent;

// Bytes kept per line: a line of exactly 65536 is kept, one byte more makes it too long.
constexpr size_t kMaxLine = 65536;
// Counts the "panic:" line too, so at most 49 lines follow it.
constexpr size_t kMaxBlockLines = 50;
constexpr int kTries = 10;

struct Line {
  std::string text;
  bool too_long = false;  // its text is not kept
};

// Splits at '\n' and drops it. A last line without a newline still counts, while a newline at the
// very end adds no empty line: "a\nb" and "a\nb\n" both give two lines.
std::vector<Line> ReadLines(std::istream& in) {
  std::vector<Line> lines;
  Line cur;
  bool any = false;
  char buf[8192];
  // The last, partly filled read sets the fail state, so gcount decides whether there are still
  // bytes to handle.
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
      // The rest of an over-long line is skipped up to its newline; the line stays as one entry
      // without text, which bounds the memory it takes.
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

// opened tells a file that could not be opened from an empty one; both give no lines.
std::vector<Line> ReadFileLines(const std::string& path, bool* opened = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (opened) *opened = static_cast<bool>(in);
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

// The last panic block of lines [begin, end); *at is set to its first line.
std::string ScanLines(const std::vector<Line>& lines, size_t begin, size_t end, size_t* at = nullptr) {
  std::string block;
  bool capturing = false;
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    const Line& l = lines[i];
    // An over-long line ends the whole scan, not just the block; what was found before it is
    // returned.
    if (l.too_long) break;
    // A later panic replaces the earlier block, also while that one is still being captured, so
    // the last one wins.
    if (l.text.rfind("panic:", 0) == 0) {
      if (at) *at = i;
      block = l.text;
      capturing = true;
      count = 1;
      continue;
    }
    if (!capturing) continue;
    // A line starting with a digit, as a start line does, ends the block and is not part of it.
    // Later lines are passed over until the next "panic:".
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
  // text[cut] is the first byte dropped; while it is a continuation byte the cut moves back. "aé"
  // is 61 C3 A9: with max 2 the cut goes from A9 to C3, and "a" remains.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Markers are 0644 whatever the umask, and a link in a marker's place is
// never followed.
lib::Error WriteMarker(const std::string& path, bool sync, std::string_view content = "1") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return lib::Errorf("open %s: %s", path, std::strerror(errno));
  lib::Error err;
  // The mode given to open is narrowed by the umask and has no effect on a file that already
  // exists, so it is set here again.
  if (::fchmod(fd, 0644) != 0) err = lib::Errorf("chmod %s: %s", path, std::strerror(errno));
  size_t done = 0;
  while (!err && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure; otherwise the loop could spin without progress.
    if (n <= 0) {
      err = lib::Errorf("write %s: %s", path, n < 0 ? std::strerror(errno) : "short write");
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && sync && ::fsync(fd) != 0) err = lib::Errorf("sync %s: %s", path, std::strerror(errno));
  // Closed on every path, but a close error does not hide an earlier one.
  if (::close(fd) != 0 && !err) err = lib::Errorf("close %s: %s", path, std::strerror(errno));
  return err;
}

// Gives at most the first 128 bytes, and an empty string when the file is missing, is a link or
// cannot be read.
std::string ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

CrashOptions CrashOptionsFromProps(const wrapper::prop::Props& props) {
  namespace keys = wrapper::prop::keys;
  CrashOptions o;
  o.TmpDir = props.GetString(keys::kPathData) + "/tmp";
  o.LogDir = props.GetString(keys::kPathLog);
  // With "brellin" this is false whatever the log key says; ReadLastPanic then looks for no start
  // line of this run and scans both files in full.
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

Panic ReadLastPanic(const std::string& log_dir, bool this_run_logged) {
  // The backup is the older generation: read the two as one run of lines.
  std::vector<Line> lines = ReadFileLines((fs::path(log_dir) / "std.err.log.backup").string());
  // Index of the first line of std.err.log in the joined list; smaller indexes belong to the
  // backup.
  const size_t in_backup = lines.size();
  bool opened = false;
  for (auto& l : ReadFileLines((fs::path(log_dir) / "std.err.log").string(), &opened)) lines.push_back(std::move(l));
  // This run's start line went to std.err.log; without that file the backup's
  // last start line is another run's, and its panic may be this run's own.
  if (this_run_logged && !opened) return {};

  // Lines from this run's start line on are left out. With 3 backup lines and a start line at
  // index 6, the scans cover [3, 6) and then [0, 3). Without a start line everything is scanned.
  size_t end = lines.size();
  if (this_run_logged) {
    for (size_t i = lines.size(); i-- > 0;) {
      if (IsStartLine(lines[i])) {
        end = i;
        break;
      }
    }
  }
  // The current file first, then the backup.
  size_t at = 0;
  std::string text;
  if (end > in_backup) text = ScanLines(lines, in_backup, end, &at);
  if (text.empty()) text = ScanLines(lines, 0, std::min(end, in_backup), &at);
  if (text.empty()) return {};
  std::string run;
  // The nearest start line before the panic goes into the id, so the same text from two runs with
  // different start lines gives two ids, while a block that has moved to the backup with its start
  // line keeps its id.
  for (size_t i = at; i-- > 0;) {
    if (IsStartLine(lines[i])) {
      run = lines[i].text;
      break;
    }
  }
  return Panic{text, lib::utils::Md5String(run + "\n" + text)};
}

std::string ReadLastPanicLine(const std::string& log_dir, bool this_run_logged) {
  return ReadLastPanic(log_dir, this_run_logged).text;
}

// Blocks until the event is accepted or ten tries have failed. The waits double from 5 s and stop
// growing at 120 s: 5, 10, 20, 40, 80, then four times 120, which is 635 s in all besides the
// calls themselves.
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
    // No wait after the last try, since nothing follows it.
    if (attempt == kTries) break;
    sleeper.Sleep(ctx, wait);
    wait = std::min<std::chrono::nanoseconds>(wait * 2, 120s);
  }
  l->Warnf("crash_reporter: failed to report crash after retries: %v", lib::Join(std::move(failures)));
}

// Changes the markers it reads, so call it once per start: a second call after a clean result
// would find the marker gone and answer kCrashed.
PreviousRun CheckPreviousRun(const CrashOptions& opts, const lib::log::LoggerPtr& l) {
  const std::string first_boot = (fs::path(opts.TmpDir) / ".first_boot_done").string();
  const std::string clean_exit = (fs::path(opts.TmpDir) / ".clean_exit").string();
  struct stat st {};
  if (::lstat(first_boot.c_str(), &st) != 0) {
    l->Infof("crash_reporter: first boot detected, skipping crash check");
    std::error_code ec;
    fs::create_directories(opts.TmpDir, ec);
    // If this fails, the next start counts as a first boot again and skips the crash check.
    if (lib::Error err = WriteMarker(first_boot, false))
      l->Warnf("crash_reporter: failed to write first boot marker: %v", err);
    return PreviousRun::kFirstBoot;
  }
  // The marker is removed once seen, so a run that ends without writing it anew is taken as
  // crashed at the next start.
  if (::lstat(clean_exit.c_str(), &st) == 0) {
    l->Infof("crash_reporter: previous shutdown was clean");
    ::unlink(clean_exit.c_str());
    return PreviousRun::kClean;
  }
  return PreviousRun::kCrashed;
}

void ReportPreviousCrash(const CrashOptions& opts, service::access_service::AccessServicePtr access,
                         const lib::log::LoggerPtr& l) {
  l->Warnf("crash_reporter: previous crash detected, reading crash log...");
  Panic panic = ReadLastPanic(opts.LogDir, opts.StdErrRedirected);
  if (panic.text.empty()) {
    l->Warnf("crash_reporter: no panic line found in std.err.log, skipping report");
    return;
  }
  const std::string memo = (fs::path(opts.TmpDir) / ".crash_reported").string();
  if (ReadSmall(memo) == panic.id) {
    l->Warnf("crash_reporter: the last panic in std.err.log was reported before, skipping report");
    return;
  }
  // Remembered before the report goes out: a panic is reported once, also
  // when this run ends before the sender has finished.
  if (lib::Error err = WriteMarker(memo, true, panic.id))
    l->Warnf("crash_reporter: failed to remember the reported panic: %v", err);
  // Capped after the id was formed, so a different MaxReportBytes does not make an old panic look
  // new.
  std::string text = Cap(std::move(panic.text), opts.MaxReportBytes);
  l->Warnf("crash_reporter: reporting crash: %s", text);
  if (!access) {
    l->Warnf("crash_reporter: no door-access service, crash not reported");
    return;
  }
  lib::SleeperPtr sleeper = opts.Sleeper ? opts.Sleeper : lib::RealSleeper();
  // The thread owns copies of all it uses, because the options and the caller's arguments may be
  // gone before the retries end.
  std::thread([access = std::move(access), text = std::move(text), l, sleeper] {
    // An alternate signal stack belongs to one thread, so this one needs its own.
    lib::utils::EnsureAltSignalStack();
    // An exception leaving a thread's function would terminate the process.
    try {
      ReportCrashWithRetry(*access, text, l, *sleeper);
    } catch (const std::exception& e) {
      l->Warnf("panic: %s", e.what());
    } catch (...) {
      l->Warnf("panic: unknown exception");
    }
  }).detach();
}

void DetectAndReportCrash(const CrashOptions& opts, service::access_service::AccessServicePtr access,
                          lib::log::LoggerPtr l) {
  if (CheckPreviousRun(opts, l) == PreviousRun::kCrashed) ReportPreviousCrash(opts, std::move(access), l);
}

// Belongs at the end of an orderly shutdown, with the same directory as CrashOptions::TmpDir. It
// is synced to disk; if writing fails, the next start takes this run as crashed.
void WriteCleanExitSentinel(const std::string& tmp_dir, const lib::log::LoggerPtr& l) {
  std::string path = (fs::path(tmp_dir) / ".clean_exit").string();
  if (lib::Error err = WriteMarker(path, true))
    l->Warnf("crash_reporter: failed to write clean exit sentinel: %v", err);
}

}  // namespace app::crash
