/*
 * Tests the system checker from two sides. FakeProvider and a substituted runtime function feed it
 * exact figures, so limits, messages and the metrics text can be compared literally. The fixture
 * writes small imitations of the process files into a temporary directory and hands their paths to
 * the fallback readers. The last test uses the default assembly and reads the running process, so
 * it checks only that figures are present.
 */
#include "internal/service/health_service/checkers/system_checker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace service::health_service::checkers {
namespace {

namespace fs = std::filesystem;

// Returns whatever a test has put into its two fields, by default 10 open descriptors of 1000.
struct FakeProvider final : ProcessMetricsProvider {
  lib::Result<FileDescriptorInfo> fds = FileDescriptorInfo{10, 1000};
  systemInfo info;
  lib::Result<FileDescriptorInfo> GetFileDescriptorInfo() override { return fds; }
  systemInfo GetSystemInfo() override { return info; }
};

// Rows sit on a limit or just below it, followed by combinations that show which messages survive.
// With 75 %, 85 % and 2000 threads the thread message is missing, because the status was already
// degraded when the threads were judged.
TEST(SystemResourceCheckerTest, Thresholds) {
  struct Case {
    const char* name;
    int64_t fdOpen, fdLimit;  // limit -1: the descriptors cannot be read
    uint64_t memUsed, memTotal;
    int64_t tasks;
    const char* status;
    const char* message;
  } cases[] = {
      {"quiet", 10, 1000, 10, 100, 20, "healthy", ""},
      {"descriptors 69 %", 69, 100, 0, 100, 1, "healthy", ""},
      {"descriptors 70 %", 70, 100, 0, 100, 1, "degraded", "File descriptor usage high"},
      {"descriptors 90 %", 90, 100, 0, 100, 1, "unhealthy", "File descriptor usage critical"},
      {"no descriptor limit", 5000, 0, 0, 100, 1, "healthy", ""},
      {"descriptors unreadable", 0, -1, 0, 100, 1, "healthy", ""},
      {"memory 80 %", 1, 100, 80, 100, 1, "degraded", "Memory usage high"},
      {"memory 95 %", 1, 100, 95, 100, 1, "unhealthy", "Memory usage critical"},
      {"memory total unknown", 1, 100, 1000, 0, 1, "healthy", ""},
      {"descriptors 90 % and memory 85 %", 90, 100, 85, 100, 1, "unhealthy", "File descriptor usage critical"},
      {"descriptors 75 %, memory 85 %, 2000 threads", 75, 100, 85, 100, 2000, "degraded",
       "File descriptor usage high; Memory usage high"},
      {"descriptors 75 % and memory 96 %", 75, 100, 96, 100, 1, "unhealthy",
       "File descriptor usage high; Memory usage critical"},
      {"999 threads", 1, 100, 1, 100, 999, "healthy", ""},
      {"1000 threads", 1, 100, 1, 100, 1000, "degraded", "Goroutine count high"},
      {"5000 threads", 1, 100, 1, 100, 5000, "unhealthy", "Goroutine count critical"},
      {"descriptors 95 % and 6000 threads", 95, 100, 1, 100, 6000, "unhealthy",
       "File descriptor usage critical; Goroutine count critical"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto provider = std::make_shared<FakeProvider>();
    // Replaces the value by an error, which Check must survive without a finding.
    if (k.fdLimit < 0)
      provider->fds = lib::Fail(lib::NewError("no fd"));
    else
      provider->fds = FileDescriptorInfo{k.fdOpen, k.fdLimit};
    provider->info.MemUsed = k.memUsed;
    provider->info.MemTotal = k.memTotal;
    SystemCheckerOptions o;
    o.provider = provider;
    // Capturing k by reference is fine here, since the checker is used and dropped within the same
    // iteration.
    o.runtime = [&] { return RuntimeFigures{k.tasks, 100, 200}; };
    auto r = NewSystemResourceChecker(o)->Check(lib::Context());
    // A failed ASSERT leaves the whole test and skips the remaining rows, while a failed EXPECT
    // lets them run; the trace above names the row.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, "system");
    EXPECT_EQ(r->Status, k.status);
    EXPECT_EQ(r->Message, k.message);
    const auto* m = r->Metrics->Find("system");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Find("goroutine_count")->number_text(), std::to_string(k.tasks));
    // The limit −1 stands for unreadable descriptors, whose maximum is reported as 0.
    EXPECT_EQ(m->Find("max_file_descriptors")->number_text(), std::to_string(std::max<int64_t>(k.fdLimit, 0)));
    if (k.memTotal == 0) {
      EXPECT_EQ(m->Find("memory_used_percent")->number_text(), "0");
    }
  }
}

TEST(SystemResourceCheckerTest, MetricsRecord) {
  auto provider = std::make_shared<FakeProvider>();
  // In field order: memory used and total, swap used and total, CPU. Both pairs give 25 %, from
  // 1024 ÷ 4096 and 1 ÷ 4.
  provider->info = {1024, 4096, 1, 4, 12.5};
  SystemCheckerOptions o;
  o.provider = provider;
  o.runtime = [] { return RuntimeFigures{0, 100, 200}; };  // never reported below one thread
  auto r = NewSystemResourceChecker(o)->Check(lib::Context());
  ASSERT_TRUE(r);
  // The text lists keys alphabetically, not in the order in which ToJSON sets them.
  EXPECT_EQ(r->Metrics->Dump(),
            R"({"system":{"cpu_usage_percent":12.5,"file_descriptors":10,"goroutine_count":1,"heap_alloc_bytes":100,)"
            R"("heap_sys_bytes":200,"max_file_descriptors":1000,"memory_total_bytes":4096,"memory_used_bytes":1024,)"
            R"("memory_used_percent":25,"swap_total_bytes":4,"swap_used_bytes":1,"swap_used_percent":25}})");
}

// Gives each test an empty directory. The process id in its name keeps test processes running side
// by side apart.
class ProcReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ur-proc-readers-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is returned.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // No test creates a file of this name, so opening it fails.
  std::string Missing() const { return (dir_ / "missing").string(); }
  fs::path dir_;
};

TEST_F(ProcReadersTest, Status) {
  // Mixes tabs and blanks as separators and ends with a one-field line, which the reader must step
  // over.
  const std::string with = Write("status", "Name:\tur\nVmRSS:\t    2048 kB\nVmSwap:\t      16 kB\nThreads:\t7\nX\n");
  systemInfo info;
  // The returned error tests false on success, so EXPECT_FALSE here means that the reading worked.
  EXPECT_FALSE(readProcSelfStatus(with, info));
  EXPECT_EQ(info.MemUsed, 2048u * 1024);
  EXPECT_EQ(info.SwapUsed, 16u * 1024);
  EXPECT_EQ(readVmSwapFromProcStatus(with), 16u * 1024);
  EXPECT_EQ(readThreadCount(with), 7);

  // A value that is no number and a key without a value are not errors: the sizes stay 0 and the
  // thread count falls back to 1.
  const std::string without = Write("status2", "VmRSS:\tbogus kB\nThreads:\n");
  systemInfo none;
  EXPECT_FALSE(readProcSelfStatus(without, none));
  EXPECT_EQ(none.MemUsed, 0u);
  EXPECT_EQ(none.SwapUsed, 0u);
  EXPECT_EQ(readVmSwapFromProcStatus(without), 0u);
  EXPECT_EQ(readThreadCount(without), 1);

  EXPECT_TRUE(readProcSelfStatus(Missing(), none));
  EXPECT_EQ(readVmSwapFromProcStatus(Missing()), 0u);
}

TEST_F(ProcReadersTest, StatmIsTheFallback) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  systemInfo info;
  // The second field, 25, is the resident page count; the first must be ignored. Multiplying by
  // the real page size keeps the test independent of the machine.
  EXPECT_FALSE(readProcSelfStatm(Write("statm", "100 25 3 1 0 20 0\n"), info));
  EXPECT_EQ(info.MemUsed, 25 * page);
  systemInfo one;
  // A missing second field leaves MemUsed at 0 without an error, unlike a missing file.
  EXPECT_FALSE(readProcSelfStatm(Write("statm1", "100\n"), one));
  EXPECT_EQ(one.MemUsed, 0u);
  EXPECT_TRUE(readProcSelfStatm(Missing(), one));

  // Without a status file, the resident size comes from statm.
  ProcPaths paths;
  paths.status = Missing();
  paths.statm = Write("statm2", "9 4 1\n");
  // With no stat file the CPU figure is 0 whether or not an earlier test has already set the
  // process-wide baseline.
  paths.stat = Missing();
  const systemInfo got = getSystemInfo(paths);
  EXPECT_EQ(got.MemUsed, 4 * page);
  EXPECT_EQ(got.SwapUsed, 0u);
  // The total comes from the kernel, not from the paths, so it is present even here.
  EXPECT_GT(got.MemTotal, 0u);
  EXPECT_EQ(got.CPUPercent, 0);
}

TEST_F(ProcReadersTest, StatAndCpuinfo) {
  // The command name holds ") " itself: the fields start after the last ")".
  auto ticks = readProcessCPUTime(Write("stat", "42 (a) b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n"));
  ASSERT_TRUE(ticks) << ticks.error().Text();
  // After the last ")" come S and 1 to 14, so f[11] is 11 and f[12] is 12, and their sum is 23.
  EXPECT_EQ(*ticks, 23u);
  // Leaves four fields after the name where thirteen are needed.
  auto few = readProcessCPUTime(Write("stat2", "42 (x) S 1 2 3\n"));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Text(), "not enough fields in /proc/self/stat");
  // Has enough fields but no ")", so the start of the fields cannot be found.
  auto bad = readProcessCPUTime(Write("stat3", "42 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid /proc/self/stat format");
  // The x stands at f[11], the utime position, so parsing fails there.
  EXPECT_FALSE(readProcessCPUTime(Write("stat4", "42 (x) S 1 2 3 4 5 6 7 8 9 10 x 12 13\n")));
  EXPECT_FALSE(readProcessCPUTime(Missing()));
  EXPECT_TRUE(readProcessCPUTime("/proc/self/stat"));

  // Two entries count as 2; a file without entries and a missing file both count as 1.
  EXPECT_EQ(getNumCPU(Write("cpuinfo", "processor\t: 0\nmodel\t: x\n\nprocessor\t: 1\n")), 2);
  EXPECT_EQ(getNumCPU(Write("cpuinfo2", "model\t: x\n")), 1);
  EXPECT_EQ(getNumCPU(Missing()), 1);
}

TEST_F(ProcReadersTest, FileDescriptors) {
  fs::create_directories(dir_ / "fd");
  for (const char* n : {"0", "1", "2"}) Write(std::string("fd/") + n, "");
  auto info = getFileDescriptorInfo((dir_ / "fd").string());
  ASSERT_TRUE(info) << info.error().Text();
  // The directory also lists "." and "..", which must not be counted.
  EXPECT_EQ(info->Open, 3);
  // Expects the test process to run under a finite soft limit, since an unlimited one is reported
  // as 0.
  EXPECT_GT(info->Limit, 0);
  EXPECT_FALSE(getFileDescriptorInfo(Missing()));

  // An unlistable directory leaves the descriptor figures out of the check.
  SystemCheckerOptions o;
  o.paths.fd = Missing();
  o.runtime = [] { return RuntimeFigures{}; };
  // No provider is set, so the check goes through the fallback readers with the changed fd path.
  auto r = NewSystemResourceChecker(o)->Check(lib::Context());
  ASSERT_TRUE(r);
  const auto* m = r->Metrics->Find("system");
  EXPECT_EQ(m->Find("file_descriptors")->number_text(), "0");
  // The limit is 0 as well, although the kernel could tell it: the reader fails as a whole when
  // the directory cannot be listed.
  EXPECT_EQ(m->Find("max_file_descriptors")->number_text(), "0");
}

// The checker of the assembly reads this process.
TEST(SystemResourceCheckerTest, ReadsThisProcess) {
  auto r = ProvideSystemResourceChecker()->Check(lib::Context());
  ASSERT_TRUE(r);
  const auto* m = r->Metrics->Find("system");
  ASSERT_TRUE(m);
  // The figures vary from run to run, so the test asks only that they differ from 0. CPU use is
  // left out, as a first reading is 0.
  EXPECT_NE(m->Find("goroutine_count")->number_text(), "0");
  EXPECT_NE(m->Find("file_descriptors")->number_text(), "0");
  EXPECT_NE(m->Find("memory_used_bytes")->number_text(), "0");
  EXPECT_NE(m->Find("memory_total_bytes")->number_text(), "0");
}

}  // namespace
}  // namespace service::health_service::checkers
