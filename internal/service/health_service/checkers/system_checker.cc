/*
 * Judges the process's use of descriptors, memory and threads, and reports CPU, swap and heap
 * beside them. Check asks the runtime function and the provider for figures, raises the status as
 * limits are reached and packs everything into one result. Without a provider, FallbackMetrics
 * passes the calls on to the readers at the end, which parse the process file system and ask the
 * kernel for limits and totals. The CPU figure is the difference between two readings, so its
 * baseline is shared by the whole process under a lock.
 */
#include "internal/service/health_service/checkers/system_checker.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/service/health_service/checkers/check_util.h"
#include "lib/format.h"

namespace service::health_service::checkers {

namespace {

// Splits at runs of white space: "VmRSS:\t 2048 kB" gives "VmRSS:", "2048" and "kB". The pieces
// are views into s, so the text behind it must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The casts to unsigned char are needed because std::isspace is undefined for negative char
  // values. Trailing blanks end with j == i, which adds no empty field.
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts a text made of digits to its very end; empty text, a sign, "12x" or an overflow gives
// false. For "12x" v has already become 12, so use v only after a true result.
bool ParseUint(std::string_view s, uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

lib::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lib::Fail(lib::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  // Copies to the end of the stream rather than asking for the size, which process files report as
  // 0. An empty file sets the fail flag of text, not of in, and so yields an empty string.
  text << in.rdbuf();
  if (in.bad()) return lib::Fail(lib::Errorf("read %s failed", path));
  return text.str();
}

// The process's CPU reading of the previous check.
struct cpuTracker {
  // Guards the three fields below, which must change together: a tick count paired with another
  // reading's time would give a wrong percentage.
  std::mutex mu;
  uint64_t lastCPUTime = 0;
  std::chrono::steady_clock::time_point lastTime{};
  bool initialized = false;
};
// Created on first use and deliberately not destroyed, so a check still running during static
// destruction finds it valid.
cpuTracker& Tracker() {
  static cpuTracker& t = *new cpuTracker;
  return t;
}

RuntimeFigures ReadRuntime(const std::string& statusPath) {
  RuntimeFigures f;
  f.Tasks = readThreadCount(statusPath);
  // The struct keyword is needed, as the type and the function share one name.
  const struct mallinfo2 mi = ::mallinfo2();
  f.HeapAlloc = mi.uordblks;
  // Blocks obtained by mmap lie outside the arenas, so they are added to the arena size.
  f.HeapSys = mi.arena + mi.hblkhd;
  return f;
}

// Keeps the paths but no readings; the CPU baseline lives in Tracker, so two instances share it.
class FallbackMetrics final : public ProcessMetricsProvider {
 public:
  explicit FallbackMetrics(ProcPaths paths) : paths_(std::move(paths)) {}
  lib::Result<FileDescriptorInfo> GetFileDescriptorInfo() override { return getFileDescriptorInfo(paths_.fd); }
  systemInfo GetSystemInfo() override { return getSystemInfo(paths_); }

 private:
  ProcPaths paths_;
};

}  // namespace

// The key goroutine_count carries the thread count. Unmeasured figures are written as 0, not left
// out.
lib::records::JsonValue SystemMetrics::ToJSON() const {
  using lib::records::JsonValue;
  auto o = JsonValue::MakeObject();
  o.Set("goroutine_count", JsonValue::Int(GoroutineCount));
  o.Set("file_descriptors", JsonValue::Int(FileDescriptors));
  o.Set("max_file_descriptors", JsonValue::Int(MaxFileDescriptors));
  o.Set("cpu_usage_percent", detail::Float(CPUUsagePercent));
  o.Set("memory_used_bytes", detail::Unsigned(MemoryUsedBytes));
  o.Set("memory_total_bytes", detail::Unsigned(MemoryTotalBytes));
  o.Set("memory_used_percent", detail::Float(MemoryUsedPercent));
  o.Set("swap_used_bytes", detail::Unsigned(SwapUsedBytes));
  o.Set("swap_total_bytes", detail::Unsigned(SwapTotalBytes));
  o.Set("swap_used_percent", detail::Float(SwapUsedPercent));
  o.Set("heap_alloc_bytes", detail::Unsigned(HeapAllocBytes));
  o.Set("heap_sys_bytes", detail::Unsigned(HeapSysBytes));
  return o;
}

// Replaces each null option by its default, so Check can call all three untested. The defaults
// read o_, because options has been moved from.
SystemResourceChecker::SystemResourceChecker(SystemCheckerOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = lib::SystemClock();
  if (!o_.provider) o_.provider = std::make_shared<FallbackMetrics>(o_.paths);
  // The status path is captured by value, so the function does not depend on this object's
  // address.
  if (!o_.runtime) o_.runtime = [status = o_.paths.status] { return ReadRuntime(status); };
}

types::HealthCheckerPtr NewSystemResourceChecker(SystemCheckerOptions options) {
  return std::make_shared<SystemResourceChecker>(std::move(options));
}

types::HealthCheckerPtr ProvideSystemResourceChecker() { return NewSystemResourceChecker(); }

// Findings are judged in a fixed order: descriptors, memory, threads. The status may only get
// worse on the way, and a failed measurement leaves zeros in the metrics instead of failing the
// check.
lib::Result<types::HealthCheckResult> SystemResourceChecker::Check(const lib::Context&) {
  const auto start = o_.clock->Monotonic();
  types::HealthCheckResult r;
  r.Name = Name();
  r.Type = Type();
  r.Timestamp = o_.clock->Now();
  r.Status = types::StatusHealthy;
  std::vector<std::string> findings;
  SystemMetrics m;
  const RuntimeFigures rt = o_.runtime();
  m.GoroutineCount = std::max<int64_t>(rt.Tasks, 1);
  m.HeapAllocBytes = rt.HeapAlloc;
  m.HeapSysBytes = rt.HeapSys;

  if (auto fds = o_.provider->GetFileDescriptorInfo()) {
    m.FileDescriptors = fds->Open;
    m.MaxFileDescriptors = fds->Limit;
    // A limit of 0 means unknown: the open count is reported but not judged, which also avoids a
    // division by zero.
    if (fds->Limit > 0) {
      const double usage = static_cast<double>(fds->Open) / static_cast<double>(fds->Limit) * 100;
      if (usage >= fdCriticalPercent) {
        r.Status = types::StatusUnhealthy;
        findings.emplace_back("File descriptor usage critical");
      } else if (usage >= fdWarningPercent) {
        r.Status = types::StatusDegraded;
        findings.emplace_back("File descriptor usage high");
      }
    }
  }

  // Asked once per check, because the fallback moves the CPU baseline with each call.
  const systemInfo info = o_.provider->GetSystemInfo();
  m.MemoryUsedBytes = info.MemUsed;
  m.MemoryTotalBytes = info.MemTotal;
  m.SwapUsedBytes = info.SwapUsed;
  m.SwapTotalBytes = info.SwapTotal;
  m.CPUUsagePercent = info.CPUPercent;
  if (info.MemTotal != 0) {
    m.MemoryUsedPercent = static_cast<double>(info.MemUsed) / static_cast<double>(info.MemTotal) * 100;
    // Critical use overrides any earlier status. Mere high use is dropped, message included, once
    // the status is unhealthy: descriptors at 90 % with memory at 85 % report the descriptors
    // alone.
    if (m.MemoryUsedPercent >= memoryCriticalPercent) {
      r.Status = types::StatusUnhealthy;
      findings.emplace_back("Memory usage critical");
    } else if (m.MemoryUsedPercent >= memoryWarningPercent && r.Status != types::StatusUnhealthy) {
      r.Status = types::StatusDegraded;
      findings.emplace_back("Memory usage high");
    }
  }
  // Swap, like CPU, is reported without influence on the status.
  if (info.SwapTotal != 0)
    m.SwapUsedPercent = static_cast<double>(info.SwapUsed) / static_cast<double>(info.SwapTotal) * 100;

  // A high thread count is mentioned only while the status is still healthy; a critical one is
  // always added.
  if (m.GoroutineCount >= kTaskCritical) {
    r.Status = types::StatusUnhealthy;
    findings.emplace_back("Goroutine count critical");
  } else if (m.GoroutineCount >= kTaskWarning && r.Status == types::StatusHealthy) {
    r.Status = types::StatusDegraded;
    findings.emplace_back("Goroutine count high");
  }

  r.Message = detail::JoinMessages(findings);
  r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.clock->Monotonic() - start);
  r.Metrics = detail::MetricsOf("system", m.ToJSON());
  return r;
}

lib::Result<FileDescriptorInfo> getFileDescriptorInfo(const std::string& fdDir) {
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return lib::Fail(lib::Errorf("read %s: %s", fdDir, std::strerror(errno)));
  FileDescriptorInfo info;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++info.Open;
  }
  ::closedir(dir);
  rlimit lim{};
  // An unlimited or unreadable limit stays 0, which Check takes as unknown.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    info.Limit = static_cast<int64_t>(lim.rlim_cur);
  return info;
}

systemInfo getSystemInfo(const ProcPaths& paths) {
  systemInfo info;
  // An error tests true, so statm is read only when the status file cannot be read. SwapUsed then
  // stays 0, as statm is used for the resident size alone.
  if (readProcSelfStatus(paths.status, info))
    lib::IgnoreError(readProcSelfStatm(paths.statm, info), "the resident size then stays 0");
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    // sysinfo counts in blocks of mem_unit bytes. Widening before the multiplication keeps it from
    // overflowing where unsigned long has 32 bits.
    info.MemTotal = static_cast<uint64_t>(si.totalram) * si.mem_unit;
    info.SwapTotal = static_cast<uint64_t>(si.totalswap) * si.mem_unit;
  }
  info.CPUPercent = getProcessCPUPercent(paths.stat, paths.cpuinfo);
  return info;
}

lib::Error readProcSelfStatus(const std::string& path, systemInfo& info) {
  std::ifstream in(path);
  if (!in) return lib::Errorf("open %s: %s", path, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    // A line without a value, such as a bare "Threads:", is skipped so that f[1] exists below.
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    uint64_t kib = 0;
    if (key == "VmRSS") {
      // 2048 kB becomes 2048 × 1024 = 2,097,152 bytes; an unparsable number leaves the field as it
      // was and is no error.
      if (ParseUint(f[1], kib)) info.MemUsed = kib * 1024;
    } else if (key == "VmSwap") {
      if (ParseUint(f[1], kib)) info.SwapUsed = kib * 1024;
    }
  }
  // The normal end of the file sets the eof and fail flags but not bad, so this catches real read
  // errors alone.
  if (in.bad()) return lib::Errorf("read %s failed", path);
  return {};
}

lib::Error readProcSelfStatm(const std::string& path, systemInfo& info) {
  auto text = ReadWhole(path);
  if (!text) return text.error();
  auto f = Fields(*text);
  uint64_t pages = 0;
  if (f.size() >= 2 && ParseUint(f[1], pages)) info.MemUsed = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return {};
}

// The first VmSwap line decides. A file that cannot be opened makes getline fail at once, giving
// 0.
uint64_t readVmSwapFromProcStatus(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmSwap:")) continue;
    auto f = Fields(line);
    uint64_t kib = 0;
    if (f.size() < 2 || !ParseUint(f[1], kib)) return 0;
    return kib * 1024;
  }
  return 0;
}

int64_t readThreadCount(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    auto f = Fields(line);
    uint64_t n = 0;
    if (f.size() >= 2 && ParseUint(f[1], n) && n > 0) return static_cast<int64_t>(n);
    // A malformed or zero count ends the search, and the result falls back to 1.
    break;
  }
  return 1;
}

lib::Result<uint64_t> readProcessCPUTime(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return lib::Fail(text.error());
  // The command name may hold blanks and ")": the fields start after the last one.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return lib::Fail(lib::NewError("invalid /proc/self/stat format"));
  // Skips ") ". The length test matters because substr throws when it starts beyond the end, as it
  // would for a text ending in ")".
  const std::string_view rest = close + 2 <= text->size() ? std::string_view(*text).substr(close + 2) : "";
  auto f = Fields(rest);
  // f[0] is the state, the third field of the file, so utime (field 14) is f[11] and stime (field
  // 15) is f[12].
  if (f.size() < 13) return lib::Fail(lib::NewError("not enough fields in /proc/self/stat"));
  uint64_t utime = 0, stime = 0;
  if (!ParseUint(f[11], utime)) return lib::Fail(lib::Errorf("parse utime %q", std::string(f[11])));
  if (!ParseUint(f[12], stime)) return lib::Fail(lib::Errorf("parse stime %q", std::string(f[12])));
  return utime + stime;
}

double getProcessCPUPercent(const std::string& statPath, const std::string& cpuinfoPath) {
  auto ticks = readProcessCPUTime(statPath);
  // Returns before the tracker is touched, so a failed reading keeps the old baseline for the next
  // call.
  if (!ticks) return 0;
  const auto now = std::chrono::steady_clock::now();
  cpuTracker& t = Tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.initialized) {
    t.lastCPUTime = *ticks;
    t.lastTime = now;
    t.initialized = true;
    return 0;
  }
  const double wall = std::chrono::duration<double>(now - t.lastTime).count();
  // Ticks are read before the lock is taken, so a thread that gets it late may hold the smaller
  // count; 0 replaces an unsigned wrap-around.
  const uint64_t used = *ticks >= t.lastCPUTime ? *ticks - t.lastCPUTime : 0;
  t.lastCPUTime = *ticks;
  t.lastTime = now;
  // The baseline has already moved; this only avoids dividing by zero or a negative time.
  if (wall <= 0) return 0;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  const double pct = static_cast<double>(used) / static_cast<double>(hz) / wall * 100;
  // With 100 ticks a second, 150 ticks in 1 s are 150 %. The cap, 200 on two processors, cuts off
  // overshoot from coarse ticks over short intervals.
  return std::min(pct, getNumCPU(cpuinfoPath) * 100.0);
}

int getNumCPU(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return 1;
  int n = 0;
  // Counts the word wherever it occurs, resuming one character after each hit. The result is at
  // least 1, so the caller's cap cannot fall to 0.
  for (size_t p = text->find("processor"); p != std::string::npos; p = text->find("processor", p + 1)) ++n;
  return n > 0 ? n : 1;
}

}  // namespace service::health_service::checkers
