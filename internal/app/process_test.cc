// Whole-process tests of the entry point, on the service binary and on a
// stand-in assembly with scripted parts.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/app/process.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace app {
namespace {

using testing_support::BuiltProgram;
using testing_support::ChildProcess;

size_t Pos(const std::string& hay, const std::string& needle) {
  auto p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << needle << "\n--- in ---\n" << hay;
  return p;
}

// A properties file for the real service: the test database and directories
// of the test's own.
std::string WriteProps(const testing_support::PgParams& p, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const char* src = std::getenv("UR_SOURCE_DIR");
  std::string props = (dir / "app.yaml").string();
  std::ofstream(props) << "path:\n  data: " << (dir / "data").string() << "\n  workspace: "
                       << (dir / "ws").string() << "\n  log: " << (dir / "log").string()
                       << "\n  static: " << (src ? std::string(src) : std::string(".")) << "/static\n"
                       << "db:\n  host: " << p.host << "\n  port: " << p.port << "\n  username: " << p.user
                       << "\n  name: " << p.dbname << "\n  encrypted: true\n"
                       << "app:\n  name: user_radidi\n";
  return props;
}

TEST(ProcessTest, ServiceStartsStopsOnSigtermAndRemembersTheCleanExit) {
  UR_REQUIRE_DATABASE(params);
  auto dir = std::filesystem::temp_directory_path() / ("ur-proc-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::string props = WriteProps(params, dir);
  for (int run = 0; run < 2; ++run) {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, {{"USER_RADIDI_TESTING", "true"}});
    ASSERT_TRUE(p.WaitForOutput("========== APP STARTED ==========")) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p.Stdout();
    std::string out = p.Stdout();
    EXPECT_LT(Pos(out, "APP SHUTTING DOWN (signal:terminated)"), Pos(out, "========== APP STOPPED =========="));
    Pos(out, "stopping app(middlewares)...done");
    Pos(out, "VERSION: ");
    Pos(out, run == 0 ? "crash_reporter: first boot detected" : "crash_reporter: previous shutdown was clean");
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "tmp" / ".clean_exit"));
    EXPECT_TRUE(std::filesystem::exists(dir / "ws" / "user_radidi.vlt")) << "the vault is kept in the workspace";
  }
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, PartsStopInStartOrderAndSecondSignalIsIgnored) {
  ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", "a,b,c"}});
  ASSERT_TRUE(p.WaitForOutput("========== APP STARTED =========="));
  p.Signal(SIGTERM);
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string out = p.Stdout();
  EXPECT_LT(Pos(out, "probe a stop"), Pos(out, "probe b stop"));
  EXPECT_LT(Pos(out, "probe b stop"), Pos(out, "probe c stop"));
  EXPECT_EQ(out.find("UserRadidiApp shutting down..."), out.rfind("UserRadidiApp shutting down..."));
}

TEST(ProcessTest, SigtermDuringStartStopsOnlyStartedParts) {
  ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", "a,b:slow,c"}});
  ASSERT_TRUE(p.WaitForOutput("probe b run"));
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string out = p.Stdout();
  Pos(out, "probe a stop");
  Pos(out, "probe b stop");
  // The shutdown finished before the process ended, and c never started.
  Pos(out, "stopping app(middlewares)...done");
  EXPECT_EQ(out.find("probe c run"), std::string::npos) << out;
  EXPECT_EQ(out.find("APP STARTED"), std::string::npos) << out;
}

TEST(ProcessTest, FailuresEndWithStatusOneAndTheFailureLine) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string parts;
    std::string line;
  };
  std::vector<Case> cases = {
      {"user_radidi", {"-bogus"}, "", "run Zelvo User Radidi failed flag provided but not defined: -bogus"},
      {"user_radidi", {"-prop", "/nonexistent/app.yaml"}, "", "run Zelvo User Radidi failed init from"},
      {"app_probe", {}, "a,b:fail,c", "run Zelvo User Radidi failed b failed on purpose"},
  };
  for (const auto& c : cases) {
    ChildProcess p(BuiltProgram(c.program), c.args, {{"UR_PROBE_PARTS", c.parts}});
    auto status = p.Wait();
    ASSERT_TRUE(status) << c.line;
    EXPECT_EQ(*status, 1) << c.line;
    std::string out = p.Stdout();
    Pos(out, c.line);
    EXPECT_EQ(out.find("probe c run"), std::string::npos);
  }
}

TEST(ProcessTest, UncaughtExceptionWritesPanicBlock) {
  ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", "a:terminate"}});
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGABRT);
  std::string err = p.Stderr();
  ASSERT_EQ(err.rfind("panic: probe crash\n", 0), 0u) << err;
  size_t lines = 0;
  for (size_t pos = err.find('\n'); pos != std::string::npos && pos + 1 < err.size(); pos = err.find('\n', pos + 1)) {
    ++lines;
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(err[pos + 1]))) << err.substr(pos + 1, 40);
  }
  EXPECT_GT(lines, 2u);
}

TEST(ProcessTest, ProcessorLimit) {
  int all = AvailableProcs();
  ASSERT_GE(all, 1);
  // In a child, so the test process keeps its processors.
  pid_t pid = fork();
  if (pid == 0) {
    LimitProcs(0);
    LimitProcs(-3);
    if (AvailableProcs() != all) _exit(1);
    LimitProcs(all + 5);
    if (AvailableProcs() != all) _exit(2);
    LimitProcs(1);
    _exit(AvailableProcs() == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace app
