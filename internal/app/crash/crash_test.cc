/*
 * Runs the crash check against real files in a temporary directory, with a fake clock, sleeper and
 * access service around it. A test lays out the markers and the standard-error log, calls one of
 * the check's entry points, and then compares the returned value, the files left behind, the
 * captured log messages and the events the fake service received. Reports started through
 * DetectAndReportCrash arrive from another thread, so a test waits for the fake service before it
 * reads a delivered event. ReportCrashWithRetry is called directly and blocks, with its waits
 * passing on the fake clock.
 */
#include "internal/app/crash/crash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace app::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::bo::access_bo::ErrorEvent;
namespace access_bo = model::bo::access_bo;

// The door-access application: down while `down` says so.
class FakeAccess final : public service::access_service::AccessService {
 public:
  // Called by CollectError while mu_ is held, so a replacement must not call received() or
  // calls(), which lock the same mutex. The tests set it before the first report.
  std::function<bool()> down = [] { return false; };

  // Counts the call before asking down, so failed tries are counted too. Waiters are notified
  // before done_ is set, but mu_ stays locked until the return, so they test done_ only after this
  // call has settled it.
  lib::Error CollectError(const lib::Context&, const std::vector<ErrorEvent>& events) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    cv_.notify_all();
    if (down()) return lib::Errorf("dial tcp 127.0.0.1:12080: connection refused");
    received_ = events;
    done_ = true;
    return {};
  }
  // The crash check calls nothing else.
  lib::Error CancelFingerprintRegistration(const lib::Context&, const std::string&, const std::string&) override {
    return Unused();
  }
  lib::Result<std::optional<access_bo::FaceMigrationInfo>> GetFaceMigrationData(const lib::Context&) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context&) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<access_bo::NfcMigrationData>> ListNfcMigrationData(const lib::Context&) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(const lib::Context&) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<access_bo::UserBtMigrationData>> ListUserBtMigrationData(const lib::Context&) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context&) override {
    return lib::Fail(Unused());
  }
  lib::Result<bool> MigrationAPIExist(const lib::Context&, const std::string&) override { return lib::Fail(Unused()); }
  lib::Error RegisterFingerprint(const lib::Context&, const std::string&, const std::string&, const std::string&,
                                 int64_t) override {
    return Unused();
  }
  lib::Error ReportMigratedCompleted(const lib::Context&, const std::string&) override { return Unused(); }
  // An error rather than an empty success, so a call the crash check is not expected to make
  // cannot pass for one that worked.
  static lib::Error Unused() { return lib::NewError("not used by the crash check"); }

  // True once a call has succeeded, even if that was before the wait began; false after 10 s of
  // real time. done_ is not reset, so a second wait on the same object returns at once and proves
  // nothing about a later report.
  bool WaitReceived() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_; });
  }
  std::vector<ErrorEvent> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Guards calls_, done_ and received_, which the reporting thread writes and the test thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool done_ = false;
  std::vector<ErrorEvent> received_;
};

// Puts a line feed after each line, the last one included. The expected panic texts have none at
// their end.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Start("2024-01-01") gives "2024-01-01T10:00:00+08:00 app start, version: 0.6.6+756". The leading
// digit also ends a panic block, and the date makes the start lines of two runs differ, which
// keeps equal panic texts apart.
std::string Start(const std::string& when) { return when + "T10:00:00+08:00 app start, version: 0.6.6+756"; }

TEST(ScanLastPanicLineReaderTest, Blocks) {
  // Sixty lines: the panic line and frames 1 to 59. The expected block stops at frame 49, which
  // makes fifty lines with the panic line counted.
  std::vector<std::string> fifty_after = {"panic: big"};
  for (int i = 1; i < 60; ++i) fifty_after.push_back("\tframe " + std::to_string(i));
  std::string fifty_want = "panic: big";
  for (int i = 1; i < 50; ++i) fifty_want += "\n\tframe " + std::to_string(i);
  // Longer than the 65,536 bytes a line may have, so the scan stops there and does not see the
  // panic placed after it.
  const std::string too_long(70000, 'x');
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  };
  // Blank lines belong to a block, as "panic: second" shows; a line that begins with a digit ends
  // it. "panic:" counts only at the start of a line.
  const std::vector<Case> cases = {
      {"none", Lines({"2024-01-01 info", "nothing"}), ""},
      {"empty file", "", ""},
      {"two panics, the last wins",
       Lines({"panic: first", "\tat a", "2024-01-01 later", "panic: second", "", "goroutine 1", "\tat b"}),
       "panic: second\n\ngoroutine 1\n\tat b"},
      {"a digit line ends the block", Lines({"panic: boom", "\tat a", "2024-01-02 10:00 next", "\tafter"}),
       "panic: boom\n\tat a"},
      {"fifty lines at most", Lines(fifty_after), fifty_want},
      {"no final line feed", "panic: tail\n\tat z", "panic: tail\n\tat z"},
      {"an over-long line ends the scan", Lines({"panic: kept", "\tat a", too_long, "panic: unseen"}),
       "panic: kept\n\tat a"},
      {"not at a line start", Lines({"x panic: no"}), ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.log);
    EXPECT_EQ(ScanLastPanicLineReader(in), c.want) << c.name;
  }
  // Exactly fifty lines stay whole.
  std::vector<std::string> exactly(fifty_after.begin(), fifty_after.begin() + 50);
  // The panic line and frames 1 to 49 reach the limit without passing it, so the result equals the
  // cut block above.
  std::istringstream in(Lines(exactly));
  EXPECT_EQ(ScanLastPanicLineReader(in), fifty_want);
  EXPECT_EQ(ScanLastPanicLine("/nonexistent/std.err.log"), "");
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    root_ = fs::temp_directory_path() / ("crash_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the log directory is made here. "data/tmp" is left to the tests, because the first-boot
    // test expects the check itself to create it.
    fs::create_directories(root_ / "log");
    clock_ = std::make_shared<testing_support::FakeClock>();
    // Shares the clock, so that a fake sleep moves the time that the retry test's down function
    // reads.
    sleeper_ = std::make_shared<testing_support::FakeSleeper>(clock_);
    l_ = lib::log::NewForSubModule("app");
  }
  void TearDown() override { fs::remove_all(root_); }

  CrashOptions Options() {
    CrashOptions o;
    o.TmpDir = (root_ / "data" / "tmp").string();
    o.LogDir = (root_ / "log").string();
    o.StdErrRedirected = true;
    o.Sleeper = sleeper_;
    return o;
  }
  // Replaces the whole file, so a test passes the full log as it would stand at that start.
  void WriteLog(const std::string& name, const std::string& content) {
    std::ofstream(root_ / "log" / name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string LogDir() const { return (root_ / "log").string(); }

  fs::path root_;
  std::shared_ptr<testing_support::FakeClock> clock_;
  std::shared_ptr<testing_support::FakeSleeper> sleeper_;
  // Made before the logger, so that the logger captures.
  testing_support::LogCapture logs_;
  lib::log::LoggerPtr l_;
};

TEST_F(CrashTest, ThePanicBeforeThisRunIsTaken) {
  struct Case {
    const char* name;
    std::string backup, current;
    bool redirected;
    std::string want;
  };
  // With a redirected log, the last start line is this run's own and the panic must come before
  // it. Without redirection, the text after the last start line still belongs to an earlier run,
  // so "panic: prev" wins over "panic: old". A block split by a rotation is not joined: "\tat d"
  // in the current file is left out.
  const std::vector<Case> cases = {
      {"panic of the previous run",
       "", Lines({Start("2024-01-01"), "panic: prev", "\tat a", Start("2024-01-02")}), true, "panic: prev\n\tat a"},
      // A start that failed, or a run that was killed, hides no earlier panic;
      // ".crash_reported" keeps it from being reported twice.
      {"runs without a panic after it",
       "", Lines({Start("2024-01-01"), "panic: old", Start("2024-01-02"), "killed, no panic", Start("2024-01-03")}),
       true, "panic: old"},
      {"std.err.log unreadable: this run's place is unknown",
       Lines({Start("2024-01-01"), "panic: another run's"}), "", true, ""},
      {"only the backup holds it",
       Lines({Start("2024-01-01"), "panic: in backup", "\tat b"}), Lines({Start("2024-01-02")}), true,
       "panic: in backup\n\tat b"},
      {"the current file wins over the backup",
       Lines({Start("2024-01-01"), "panic: early"}), Lines({"panic: late", Start("2024-01-02")}), true, "panic: late"},
      {"a run split by a rotation",
       Lines({Start("2024-01-01"), "panic: split", "\tat c"}), Lines({"\tat d", Start("2024-01-02")}), true,
       "panic: split\n\tat c"},
      {"not redirected: the run after the last start line",
       "", Lines({Start("2024-01-01"), "panic: old", Start("2024-01-02"), "panic: prev"}), false, "panic: prev"},
      {"no start lines at all", "", Lines({"panic: bare"}), false, "panic: bare"},
      {"no log", "", "", true, ""},
  };
  for (const auto& c : cases) {
    // Both files go first, or a case without a backup would read the one from the case before it.
    fs::remove(root_ / "log" / "std.err.log.backup");
    fs::remove(root_ / "log" / "std.err.log");
    // An empty string here means that the file does not exist, not that it is empty. The
    // unreadable case relies on this for "std.err.log".
    if (!c.backup.empty()) WriteLog("std.err.log.backup", c.backup);
    if (!c.current.empty()) WriteLog("std.err.log", c.current);
    EXPECT_EQ(ReadLastPanicLine(LogDir(), c.redirected), c.want) << c.name;
  }
}

// Each panic is reported once, whether or not standard error is redirected,
// and a crash during a start (which took the clean-exit marker away) is seen.
TEST_F(CrashTest, EachPanicIsReportedOnce) {
  auto& logs = logs_;
  const fs::path tmp = root_ / "data" / "tmp";
  fs::create_directories(tmp);
  // Without this marker the check would take the start for a first boot and skip the log.
  std::ofstream(tmp / ".first_boot_done") << "1";
  auto access = std::make_shared<FakeAccess>();
  WriteLog("std.err.log", Lines({Start("2024-01-01"), "panic: one", "\tat a", Start("2024-01-02")}));
  DetectAndReportCrash(Options(), access, l_);
  // The report goes out on its own thread, so its call can be counted only after this wait.
  ASSERT_TRUE(access->WaitReceived());
  EXPECT_EQ(access->calls(), 1);

  // That run was killed; then runs whose standard error is not redirected.
  WriteLog("std.err.log",
           Lines({Start("2024-01-01"), "panic: one", "\tat a", Start("2024-01-02"), Start("2024-01-03")}));
  DetectAndReportCrash(Options(), access, l_);
  CrashOptions plain = Options();
  plain.StdErrRedirected = false;
  DetectAndReportCrash(plain, access, l_);
  DetectAndReportCrash(plain, access, l_);
  // One skip comes from the redirected start and two from the plain ones. The panic keeps its id
  // in all three, since neither its text nor the start line of its run has changed.
  EXPECT_EQ(logs.Count("crash_reporter: the last panic in std.err.log was reported before, skipping report"), 3u);
  EXPECT_EQ(logs.Count("crash_reporter: reporting crash: "), 1u);

  // The same text from another run is another panic.
  WriteLog("std.err.log", Lines({Start("2024-01-03"), "panic: one", "\tat a", Start("2024-01-04")}));
  EXPECT_EQ(CheckPreviousRun(Options(), l_), PreviousRun::kCrashed);
  // The null service keeps this step free of threads: the report is logged, which raises the count
  // from 1 to 2, and nothing is sent.
  ReportPreviousCrash(Options(), nullptr, l_);
  EXPECT_EQ(logs.Count("crash_reporter: reporting crash: "), 2u);

  // A clean shutdown, then a start that crashes while assembling: the
  // marker went at the check, so the start after it is not taken as clean.
  WriteCleanExitSentinel(tmp.string(), l_);
  EXPECT_EQ(CheckPreviousRun(Options(), l_), PreviousRun::kClean);
  EXPECT_EQ(CheckPreviousRun(Options(), l_), PreviousRun::kCrashed);
}

TEST_F(CrashTest, FirstBootCleanAndCrashedStarts) {
  auto& logs = logs_;
  auto access = std::make_shared<FakeAccess>();
  const fs::path tmp = root_ / "data" / "tmp";
  // A panic already in the log does not count at the very first start.
  WriteLog("std.err.log", Lines({Start("2024-01-01"), "panic: before install", Start("2024-01-02")}));
  DetectAndReportCrash(Options(), access, l_);
  EXPECT_TRUE(logs.Has("crash_reporter: first boot detected, skipping crash check"));
  EXPECT_TRUE(fs::exists(tmp / ".first_boot_done"));
  EXPECT_FALSE(fs::exists(tmp / ".clean_exit"));

  // A clean shutdown, then a start that finds and removes the marker.
  WriteCleanExitSentinel(tmp.string(), l_);
  // The content must be read before the next start, which takes the marker away.
  std::ifstream marker(tmp / ".clean_exit");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(marker)), {}), "1");
  // The log still holds "panic: before install", yet it is not reported: after a clean shutdown
  // the log is not consulted.
  DetectAndReportCrash(Options(), access, l_);
  EXPECT_TRUE(logs.Has("crash_reporter: previous shutdown was clean"));
  EXPECT_FALSE(fs::exists(tmp / ".clean_exit"));

  // The run that followed panicked.
  WriteLog("std.err.log", Lines({Start("2024-01-02"), "panic: runtime error", "\tat x", Start("2024-01-03")}));
  DetectAndReportCrash(Options(), access, l_);
  EXPECT_TRUE(logs.Has("crash_reporter: previous crash detected, reading crash log..."));
  EXPECT_TRUE(logs.Has("crash_reporter: reporting crash: panic: runtime error\n\tat x"));
  ASSERT_TRUE(access->WaitReceived());
  EXPECT_EQ(access->received(),
            (std::vector<ErrorEvent>{{"userRadidi.Crash", "service_crash", "panic: runtime error\n\tat x"}}));
  // A single call shows that neither the first boot nor the clean start sent anything.
  EXPECT_EQ(access->calls(), 1);

  // Without a panic text nothing is sent.
  logs.Clear();
  WriteLog("std.err.log", Lines({Start("2024-01-03"), "plain line", Start("2024-01-04")}));
  DetectAndReportCrash(Options(), access, l_);
  EXPECT_TRUE(logs.Has("crash_reporter: no panic line found in std.err.log, skipping report"));
  EXPECT_EQ(access->calls(), 1);
}

TEST_F(CrashTest, NoServiceOnlyLogs) {
  fs::create_directories(root_ / "data" / "tmp");
  std::ofstream(root_ / "data" / "tmp" / ".first_boot_done") << "1";
  // The panic stands before any other start line, as after a rotation, and still counts because it
  // precedes this run's own.
  WriteLog("std.err.log", Lines({"panic: lost", Start("2024-01-02")}));
  auto& logs = logs_;
  DetectAndReportCrash(Options(), nullptr, l_);
  EXPECT_TRUE(logs.Has("crash_reporter: no door-access service, crash not reported"));
}

TEST_F(CrashTest, ReportTextIsCapped) {
  fs::create_directories(root_ / "data" / "tmp");
  std::ofstream(root_ / "data" / "tmp" / ".first_boot_done") << "1";
  std::vector<std::string> big = {Start("2024-01-01"), "panic: huge"};
  // Each line has 1 + 60,000 + 2 = 60,003 bytes, below the line limit, and the block has 41 lines,
  // below fifty. The scan therefore keeps about 2.4 MB, and only MaxReportBytes shortens the
  // report.
  for (int i = 0; i < 40; ++i) big.push_back("\t" + std::string(60000, 'y') + "\xC3\xA9");
  big.push_back(Start("2024-01-02"));
  WriteLog("std.err.log", Lines(big));
  auto access = std::make_shared<FakeAccess>();
  CrashOptions o = Options();
  o.MaxReportBytes = 100001;
  DetectAndReportCrash(o, access, l_);
  ASSERT_TRUE(access->WaitReceived());
  const std::string got = access->received().at(0).ErrorLog;
  EXPECT_LE(got.size(), 100001u);
  // The cap may cost a few bytes more than needed, but not a whole line: 99,991 to 100,001 bytes
  // pass.
  EXPECT_GT(got.size(), 99990u);
  EXPECT_EQ(got.rfind("panic: huge", 0), 0u);
  // 0xC3 is the first byte of the two-byte UTF-8 character above; a text ending in it would have
  // been cut inside that character.
  EXPECT_NE(static_cast<unsigned char>(got.back()), 0xC3);
}

TEST_F(CrashTest, ReportRetriesUntilTheApplicationIsBack) {
  auto& logs = logs_;
  FakeAccess access;
  // Six minutes are 360 s. The first seven tries fall at 0, 5, 15, 35, 75, 155 and 275 s and fail;
  // the seventh wait ends at 395 s, so the eighth try succeeds. Doubling 80 s would give 160 s,
  // which the limit holds at 120 s.
  const auto back_at = clock_->Now() + 6min;
  access.down = [&] { return clock_->Now() < back_at; };
  ReportCrashWithRetry(access, "panic: x", l_, *sleeper_);
  EXPECT_EQ(access.calls(), 8);
  EXPECT_EQ(sleeper_->Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 80s, 120s, 120s}));
  EXPECT_TRUE(logs.Has("crash_reporter: crash event reported successfully"));
}

TEST_F(CrashTest, ReportGivesUpAfterTenTries) {
  auto& logs = logs_;
  FakeAccess access;
  access.down = [] { return true; };
  ReportCrashWithRetry(access, "panic: x", l_, *sleeper_);
  EXPECT_EQ(access.calls(), 10);
  // Nine waits for ten tries: there is none after the last failure.
  EXPECT_EQ(sleeper_->Sleeps(),
            (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 80s, 120s, 120s, 120s, 120s}));
  // The failures are gathered into one final message, which numbers the tries and keeps the error
  // of each end of the series.
  ASSERT_EQ(logs.Count("crash_reporter: failed to report crash after retries: "), 1u);
  std::string line;
  for (const auto& m : logs.Messages())
    if (m.find("after retries") != std::string::npos) line = m;
  EXPECT_NE(line.find("try 1: dial tcp"), std::string::npos) << line;
  EXPECT_NE(line.find("try 10: dial tcp"), std::string::npos) << line;
}

TEST_F(CrashTest, MarkersKeepTheirModeAndFollowNoLink) {
  const fs::path tmp = root_ / "data" / "tmp";
  fs::create_directories(tmp);
  // This mask would reduce a newly created 0644 file to 0600, so the expected mode shows that the
  // writer does not depend on it. The mask belongs to the whole process and is put back before the
  // assertions.
  mode_t old = ::umask(0077);
  WriteCleanExitSentinel(tmp.string(), l_);
  ::umask(old);
  EXPECT_EQ(fs::status(tmp / ".clean_exit").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::remove(tmp / ".clean_exit");
  // The link points to a file that does not exist. Opening through it with creation allowed would
  // make "elsewhere", so its absence shows that the link was not followed.
  fs::create_symlink(root_ / "elsewhere", tmp / ".clean_exit");
  WriteCleanExitSentinel(tmp.string(), l_);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_TRUE(logs_.Has("crash_reporter: failed to write clean exit sentinel: open "));
}

TEST_F(CrashTest, CleanExitSentinelFailureIsLogged) {
  auto& logs = logs_;
  // The missing directory must stay missing: the failure shows up only in the log, and the caller
  // gets no error.
  WriteCleanExitSentinel((root_ / "missing").string(), l_);
  EXPECT_TRUE(logs.Has("crash_reporter: failed to write clean exit sentinel: open "));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace app::crash
