/*
 * Checks the logger service from the property file down to the files on disk. The fixture writes
 * properties and configurations into a temporary directory, the factory function builds the
 * service, and the cases read back its options, log files and console text. Redirection replaces
 * descriptors 1 and 2, which the test runner prints to itself, so it runs in a second process: the
 * parent case starts this same binary with a filter for one child test and then inspects what it
 * left behind. The fixture resets the global factory and creator afterwards, since a prepared
 * service installs them for the whole process.
 */
#include "internal/logger/logger_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/build/build.h"
#include "lib/log/v2/test_util.h"
#include "testing/fake_clock.h"
#include "wrapper/prop/prop.h"

extern char** environ;

namespace logger {
namespace {

namespace tu = lib::log::v2::testutil;

// Its presence turns the child test from skipped into real; its value is the parent's temporary
// directory.
const char* kChildDirEnv = "UR_LOGGER_REDIRECT_CHILD_DIR";

// A configuration whose loggers write only to all.log, never to the console.
const char* kQuietConfig =
    "loggers:\n  - name: default\n    level: info\n    std: false\n"
    "groups:\n  - file: default\n  - file: all\n";

// Gives each mode's file an extra group named after it, such as from_prd, so that a case can tell
// from the loaded options which file was read.
void WriteConfigs(const std::string& static_dir) {
  std::filesystem::create_directories(static_dir + "/configs/logger");
  for (const char* mode : {"prd", "dev", "test"}) {
    tu::WriteFile(static_dir + "/configs/logger/" + mode + ".yaml",
                  std::string(kQuietConfig) + "  - file: from_" + mode + "\n");
  }
}

class LoggerServiceTest : public ::testing::Test {
 protected:
  // Without this, the next case would start with the factory of the last service;
  // EmptyLogDirectoryFailsPreparation relies on the default one.
  void TearDown() override {
    lib::log::SetSubModuleFactory(nullptr);
    lib::log::SetDefaultCreator(nullptr);
  }

  // The extra text is appended at the top level of the YAML, so it must start in the first column
  // and not repeat the path key. A failed ASSERT here leaves only this helper, not the calling
  // case.
  void InitProps(const std::string& extra) {
    std::string file = dir_ / "props.yaml";
    tu::WriteFile(file, "path:\n  log: " + (dir_ / "logs") + "\n  static: " + (dir_ / "static") +
                            "\n" + extra);
    auto p = wrapper::prop::InitPropsFromFile(file);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
  }

  tu::TempDir dir_;
};

// Finds the first group whose file starts with "from_". Without one the result is empty, which
// matches no expected name.
std::string MarkerGroup(const LoggerServiceImpl& s) {
  for (const auto& g : s.Options().Config.groups)
    if (g.file.rfind("from_", 0) == 0) return g.file;
  return "";
}

TEST_F(LoggerServiceTest, ChoosesTheConfigurationOfTheMode) {
  WriteConfigs(dir_ / "static");
  struct Case {
    const char* testing;
    const char* debug;
    const char* want;
  };
  // "0" does not count as test mode, so debug decides there; "true" and "1" do, and then debug has
  // no say.
  for (Case c : {Case{nullptr, "false", "from_prd"}, {"0", "true", "from_dev"}, {"true", "true", "from_test"},
                 {"1", "false", "from_test"}}) {
    // Lives for one round, so each case sees only its own value.
    tu::ScopedEnv env("USER_RADIDI_TESTING", c.testing);
    InitProps(std::string("log:\n  debug: ") + c.debug + "\n");
    auto svc = NewUserRadidiLoggerService();
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    EXPECT_EQ(MarkerGroup(**svc), c.want);
    EXPECT_EQ((*svc)->Options().Config.directory, dir_ / "logs");
    EXPECT_FALSE((*svc)->Options().RedirectStdOutputToFile);
  }
}

TEST_F(LoggerServiceTest, PreparedServiceInstallsTheConfiguredFactory) {
  WriteConfigs(dir_ / "static");
  tu::ScopedEnv env("USER_RADIDI_TESTING", nullptr);
  // Redirection is asked for, but the serve value overrides it. That also lets this case run
  // inside the test process.
  InitProps("log:\n  redirect_std_output: true\nuser:\n  asset:\n    serve: brellin\n");
  // Shows that the directory found below was made by the service.
  EXPECT_FALSE(tu::Exists(dir_ / "logs"));
  auto svc = NewUserRadidiLoggerService();
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  // Brellin mode: no redirection, no size check.
  EXPECT_FALSE((*svc)->Options().RedirectStdOutputToFile);
  EXPECT_EQ(tu::Mode(dir_ / "logs"), 0750u);
  EXPECT_EQ((*svc)->LogDirectory(), dir_ / "logs");
  EXPECT_FALSE(tu::Exists(dir_ / "logs/std.log"));

  // One record has to land in two files, service.log and all.log.
  lib::log::NewForSubModule("service/nfc")->Infof("configured %d", 1);
  EXPECT_NE(tu::ReadFile(dir_ / "logs/service.log").find("configured 1"), std::string::npos);
  EXPECT_NE(tu::ReadFile(dir_ / "logs/all.log").find("configured 1"), std::string::npos);
  EXPECT_EQ(DefaultLogger()->Name(), "app/default");
  // The configured level shuts out debug, while default loggers let it through; this difference
  // tells the two factories apart below.
  EXPECT_FALSE(DefaultLogger()->Enabled(lib::log::Level::kDebug));  // configured, at info
  // DEFAULT_CREATOR gives console loggers of the default factory.
  EXPECT_TRUE(lib::log::CreateLogger("x/y", lib::log::Level::kInfo)->Enabled(lib::log::Level::kDebug));
  EXPECT_TRUE(NewDefaultLogger("z")->Enabled(lib::log::Level::kDebug));

  (*svc)->Close();
  (*svc)->Close();
  EXPECT_TRUE((*svc)->IsClosed());
  // Two reports, one call: the second error is dropped.
  int errors = 0;
  (*svc)->SetErrorCallback([&](lib::Error) { ++errors; });
  (*svc)->Report(lib::NewError("a"));
  (*svc)->Report(lib::NewError("b"));
  EXPECT_EQ(errors, 1);
}

TEST_F(LoggerServiceTest, MaskSaltComesFromTheProperties) {
  std::filesystem::create_directories(dir_ / "static/configs/logger");
  // Logger a is masked with the service-wide salt, logger b with the salt of its own group.
  tu::WriteFile(dir_ / "static/configs/logger/prd.yaml",
                "groups:\n  - file: default\n    mask: true\n  - file: masked\n    loggers: [a]\n"
                "  - file: own\n    mask_salt: group-salt\n    loggers: [b]\n");
  tu::ScopedEnv env("USER_RADIDI_TESTING", nullptr);
  InitProps("log:\n  mask_salt: property-salt\n");
  auto svc = NewUserRadidiLoggerService();
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  EXPECT_EQ((*svc)->Options().Config.builtin_mask_salt, "property-salt");
  // The same address goes through both salts, so only the salt can make the results differ.
  lib::log::NewForSubModule("a")->Infof("mac %s", "aa:bb:cc:dd:ee:ff");
  lib::log::NewForSubModule("b")->Infof("mac %s", "aa:bb:cc:dd:ee:ff");
  std::string masked = tu::ReadFile(dir_ / "logs/masked.log");
  std::string own = tu::ReadFile(dir_ / "logs/own.log");
  EXPECT_NE(masked.find("mac mac-"), std::string::npos) << masked;
  EXPECT_NE(own.find("mac mac-"), std::string::npos) << own;
  // "mac mac-" is 8 characters long, so 16 characters compare the first 8 of each masked value.
  EXPECT_NE(masked.substr(masked.find("mac mac-"), 16), own.substr(own.find("mac mac-"), 16));

  // Without the property the built-in salt stays.
  InitProps("");
  auto plain = NewUserRadidiLoggerService();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->Options().Config.builtin_mask_salt, std::string(lib::log::v2::kBuiltinMaskSalt));
}

TEST_F(LoggerServiceTest, MissingConfigurationFails) {
  tu::ScopedEnv env("USER_RADIDI_TESTING", nullptr);
  // No configuration file is written, so reading it must fail.
  InitProps("");
  ::testing::internal::CaptureStdout();
  auto svc = NewUserRadidiLoggerService();
  // Capturing ends before the assertions, so that their messages reach the console.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(svc.has_value());
  std::string file = dir_ / "static/configs/logger/prd.yaml";
  // The space before the line break belongs to the message format.
  EXPECT_EQ(out, "user-assets-logger: read config from file: " + file + " failed: " + svc.error().Text() +
                     " \n");
}

TEST_F(LoggerServiceTest, EmptyLogDirectoryFailsPreparation) {
  WriteConfigs(dir_ / "static");
  tu::ScopedEnv env("USER_RADIDI_TESTING", nullptr);
  // Written by hand because InitProps always sets path.log, which must be absent here.
  std::string file = dir_ / "props.yaml";
  tu::WriteFile(file, "path:\n  static: " + (dir_ / "static") + "\n");
  ASSERT_TRUE(wrapper::prop::InitPropsFromFile(file).has_value());
  ::testing::internal::CaptureStdout();
  auto svc = NewUserRadidiLoggerService();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Text(), "log directory is empty");
  // Prepare logs the first message to the console; the factory function prints the second.
  EXPECT_NE(out.find("init logger from config failed: log directory is empty"), std::string::npos) << out;
  EXPECT_NE(out.find("logger: prepare failed log directory is empty\n"), std::string::npos) << out;
  // Still the default factory.
  EXPECT_TRUE(lib::log::NewForSubModule("service/x")->Enabled(lib::log::Level::kDebug));
}

// The child half of RedirectsAndRotatesInAChild: runs only when started by it.
void ChildSteps(const std::string& dir) {
  ::umask(022);
  ASSERT_TRUE(wrapper::prop::InitPropsFromFile(dir + "/props.yaml").has_value());
  // The test releases each wait by hand, so no real 30 seconds pass.
  auto sleeper = std::make_shared<tu::ManualSleeper>();
  LoggerServiceTiming timing;
  timing.clock = std::make_shared<testing_support::FakeClock>();
  timing.sleeper = sleeper;
  // From here on this process writes its standard output and error into the log directory.
  auto svc = NewUserRadidiLoggerService(timing);
  ASSERT_TRUE(svc.has_value());
  const std::string logs = dir + "/logs/nested";
  // A leftover backup, so that the rotation has one to delete.
  tu::WriteFile(logs + "/std.log.backup", "old backup");

  // Fill standard output's file to exactly the limit, standard error's to one byte less.
  struct stat st {};
  ASSERT_EQ(::stat((logs + "/std.log").c_str(), &st), 0);
  // The start line is already in the file, so only the rest is filled: after a line of 50 bytes,
  // 1048526 characters follow.
  std::string fill(1048576 - st.st_size, 'o');
  std::fwrite(fill.data(), 1, fill.size(), stdout);
  std::fflush(stdout);
  ASSERT_EQ(::stat((logs + "/std.err.log").c_str(), &st), 0);
  std::string efill(1048575 - st.st_size, 'e');
  std::fwrite(efill.data(), 1, efill.size(), stderr);
  std::fflush(stderr);

  ASSERT_TRUE(sleeper->WaitForSleeps(1));
  sleeper->Release();  // 30 seconds pass: one check
  // The second wait begins only after the check has ended, so the text printed next falls into the
  // emptied file.
  ASSERT_TRUE(sleeper->WaitForSleeps(2));
  std::printf("after rotation\n");
  std::fflush(stdout);
  // Leaves the requested wait in a file for the parent to compare.
  tu::WriteFile(dir + "/sleep", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   sleeper->Sleeps()[0])
                                                   .count()));
  // Drops the last reference; the destructor joins the size-check thread before the process ends.
  svc->reset();
}

TEST(LoggerServiceRedirectChild, Run) {
  const char* dir = std::getenv(kChildDirEnv);
  if (!dir) GTEST_SKIP() << "runs inside LoggerServiceTest.RedirectsAndRotatesInAChild";
  ChildSteps(dir);
  // _exit does not flush the stdio buffers, so this must come first. The exit status carries the
  // result to the parent.
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(LoggerServiceTest, RedirectsAndRotatesInAChild) {
  std::filesystem::create_directories(dir_ / "static/configs/logger");
  // Only test.yaml is needed, since the child runs in test mode.
  tu::WriteFile(dir_ / "static/configs/logger/test.yaml", kQuietConfig);
  // Two missing levels, logs and nested, show that parent directories are made too.
  tu::WriteFile(dir_ / "props.yaml", "path:\n  log: " + (dir_ / "logs/nested") + "\n  static: " +
                                         (dir_ / "static") + "\nlog:\n  redirect_std_output: true\n");

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Dropped so that the values added below are the only ones; with duplicates a lookup could
    // find the inherited one.
    if (s.rfind("TZ=", 0) == 0 || s.rfind("USER_RADIDI_TESTING=", 0) == 0) continue;
    env_text.push_back(s);
  }
  env_text.push_back(std::string(kChildDirEnv) + "=" + dir_.path());
  env_text.push_back("USER_RADIDI_TESTING=true");
  env_text.push_back("TZ=UTC0");
  std::vector<char*> envp;
  // Pointers are taken only after env_text has stopped growing, because growth could move the
  // strings they point into.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=LoggerServiceRedirectChild.Run";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_ / "child.out";
  // Catches what the child prints before it redirects itself. Descriptor 1 must be opened before
  // it is duplicated to 2.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string logs = dir_ / "logs/nested";
  ASSERT_TRUE(WIFEXITED(status));
  // On failure the child's output is shown, with std.log cut to 2000 characters because it can
  // hold a megabyte of filler.
  ASSERT_EQ(WEXITSTATUS(status), 0) << tu::ReadFile(out) << tu::ReadFile(logs + "/std.log").substr(0, 2000);

  // The fake clock's fixed time makes the start line predictable.
  const std::string start = std::string("2023-11-14T22:13:20Z app start, version: ") + build::VersionName + "\n";
  EXPECT_EQ(tu::Mode(dir_ / "logs"), 0750u);
  EXPECT_EQ(tu::Mode(logs), 0750u);
  EXPECT_EQ(tu::Mode(logs + "/std.log"), 0640u);
  // Rotated: the backup replaced the old one and holds everything up to the
  // check; std.log holds only what came after the truncation.
  std::string backup = tu::ReadFile(logs + "/std.log.backup");
  EXPECT_EQ(backup.size(), 1048576u);
  // The start line comes first, so the backup holds the file from its beginning.
  EXPECT_EQ(backup.rfind(start, 0), 0u) << backup.substr(0, 100);
  EXPECT_EQ(backup.find("old backup"), std::string::npos);
  EXPECT_EQ(tu::Mode(logs + "/std.log.backup"), 0640u);
  EXPECT_EQ(tu::ReadFile(logs + "/std.log"), "after rotation\n");
  // One byte under the limit: left alone.
  std::string err = tu::ReadFile(logs + "/std.err.log");
  EXPECT_EQ(err.size(), 1048575u);
  EXPECT_EQ(err.rfind(start, 0), 0u);
  EXPECT_FALSE(tu::Exists(logs + "/std.err.log.backup"));
  EXPECT_EQ(tu::ReadFile(dir_ / "sleep"), "30");
  std::string service_log = tu::ReadFile(logs + "/all.log");
  // The closing quote pins the end of the path in the JSON record.
  EXPECT_NE(service_log.find("start rotate " + logs + "/std.log\""), std::string::npos) << service_log;
  EXPECT_NE(service_log.find("\"message\":\"delete backup\""), std::string::npos);
  EXPECT_NE(service_log.find("\"message\":\"rotate success\""), std::string::npos);
  // Standard error's file stayed below the limit, so no rotation of it may be logged.
  EXPECT_EQ(service_log.find("for error log"), std::string::npos);
}

}  // namespace
}  // namespace logger
