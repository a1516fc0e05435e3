// The system resource checker: the process's descriptors, memory, CPU,
// threads and heap, from a process-metrics provider when there is one, else
// from the Linux process file system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/service/health_service/types/types.h"
#include "lib/clock.h"
#include "lib/result.h"

namespace service::health_service::checkers {

// Metrics key "system". A figure that could not be measured stays 0.
struct SystemMetrics {
  int64_t GoroutineCount = 0;  // the process's threads
  int64_t FileDescriptors = 0;
  int64_t MaxFileDescriptors = 0;
  double CPUUsagePercent = 0;
  uint64_t MemoryUsedBytes = 0;
  uint64_t MemoryTotalBytes = 0;
  double MemoryUsedPercent = 0;
  uint64_t SwapUsedBytes = 0;
  uint64_t SwapTotalBytes = 0;
  double SwapUsedPercent = 0;
  uint64_t HeapAllocBytes = 0;
  uint64_t HeapSysBytes = 0;
  lib::records::JsonValue ToJSON() const;
};

// The process's memory (resident and swapped out), the machine's memory and
// swap, in bytes, and the process's CPU use in percent of one processor.
struct systemInfo {
  uint64_t MemUsed = 0;
  uint64_t MemTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapTotal = 0;
  double CPUPercent = 0;
};

struct FileDescriptorInfo {
  int64_t Open = 0;
  int64_t Limit = 0;  // the soft RLIMIT_NOFILE; 0 when unknown
};

// A process-metrics facility's view of this process.
class ProcessMetricsProvider {
 public:
  virtual ~ProcessMetricsProvider() = default;
  virtual lib::Result<FileDescriptorInfo> GetFileDescriptorInfo() = 0;
  // Never fails: what cannot be read stays 0.
  virtual systemInfo GetSystemInfo() = 0;
};
using ProcessMetricsProviderPtr = std::shared_ptr<ProcessMetricsProvider>;

// The live threads (at least 1) and the heap's bytes in use and obtained.
struct RuntimeFigures {
  int64_t Tasks = 1;
  uint64_t HeapAlloc = 0;
  uint64_t HeapSys = 0;
};

// The files the fallback readers read.
struct ProcPaths {
  std::string status = "/proc/self/status";
  std::string statm = "/proc/self/statm";
  std::string stat = "/proc/self/stat";
  std::string fd = "/proc/self/fd";
  std::string cpuinfo = "/proc/cpuinfo";
};

struct SystemCheckerOptions {
  ProcessMetricsProviderPtr provider;       // null: the fallback readers
  ProcPaths paths;
  std::function<RuntimeFigures()> runtime;  // null: the threads of paths.status and the allocator's figures
  lib::ClockPtr clock;                      // null: the system clock
};

// "system", "system": descriptor use at or above 90 % is unhealthy and at or
// above 70 % degraded; memory at or above 95 % unhealthy and 80 % degraded;
// 5000 threads unhealthy and 1000 degraded.
class SystemResourceChecker final : public types::HealthChecker {
 public:
  static constexpr int64_t kTaskWarning = 1000;
  static constexpr int64_t kTaskCritical = 5000;
  static constexpr double memoryWarningPercent = 80.0;
  static constexpr double memoryCriticalPercent = 95.0;
  static constexpr double fdWarningPercent = 70.0;
  static constexpr double fdCriticalPercent = 90.0;

  explicit SystemResourceChecker(SystemCheckerOptions options);
  lib::Result<types::HealthCheckResult> Check(const lib::Context& ctx) override;
  std::string Name() const override { return "system"; }
  std::string Type() const override { return "system"; }

 private:
  SystemCheckerOptions o_;
};

types::HealthCheckerPtr NewSystemResourceChecker(SystemCheckerOptions options = {});
// The checker of the assembly. No process-metrics facility is on the
// machine, so it reads the process file system itself.
types::HealthCheckerPtr ProvideSystemResourceChecker();

// The fallback readers.
// The entries of the descriptor directory and the soft RLIMIT_NOFILE; an
// error when the directory cannot be listed.
lib::Result<FileDescriptorInfo> getFileDescriptorInfo(const std::string& fdDir);
// The status file's VmRSS and VmSwap, else statm's resident pages; the
// machine's memory and swap; the CPU use since the previous reading.
systemInfo getSystemInfo(const ProcPaths& paths);
// VmRSS into MemUsed and VmSwap into SwapUsed (kibibytes × 1024); an error
// only when the file cannot be opened or read.
lib::Error readProcSelfStatus(const std::string& path, systemInfo& info);
// The second field (resident pages) × the page size into MemUsed; an error
// only when the file cannot be read.
lib::Error readProcSelfStatm(const std::string& path, systemInfo& info);
// VmSwap in bytes; 0 when absent or unreadable.
uint64_t readVmSwapFromProcStatus(const std::string& path);
// The "Threads:" count of the status file; at least 1.
int64_t readThreadCount(const std::string& path);
// The process's user plus system time in clock ticks.
lib::Result<uint64_t> readProcessCPUTime(const std::string& path);
// The process's CPU use since the previous call, where 100 is one processor;
// 0 on the first call and when the stat file cannot be read.
double getProcessCPUPercent(const std::string& statPath, const std::string& cpuinfoPath);
// The "processor" entries of the CPU file; 1 when none or unreadable.
int getNumCPU(const std::string& path);

}  // namespace service::health_service::checkers
