/*
 * Runs the logger interface end to end: through a configured factory into a file in a temporary
 * directory, through the console factory into captured standard output, and through a fatal exit
 * in a child process. The factories and the creator are process-wide, so the fixture puts them
 * back after each test.
 */
#include "lib/log/logger.h"

#include <gtest/gtest.h>

#include "lib/log/logger_by_v2.h"
#include "lib/log/v2/factory.h"
#include "lib/log/v2/test_util.h"

namespace lib::log {
namespace {

using v2::testutil::ReadFile;
using v2::testutil::TempDir;

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Null also drops the factory that InitFromConfigForSubModule installed, so a configured
    // logger from one test does not reach the next.
    SetSubModuleFactory(nullptr);
    // Needed because a test's creator may capture its local variables by reference, which are gone
    // by now.
    SetDefaultCreator(nullptr);
  }
};

TEST_F(LoggerTest, ConfiguredLoggerWritesCallerAndMessages) {
  TempDir dir;
  v2::Config cfg;
  cfg.directory = dir.path();
  cfg.groups.push_back(v2::GroupConfig{.file = "all", .level = "debug"});
  cfg.loggers.push_back(v2::LoggerConfig{.name = "default", .level = "debug"});
  ASSERT_FALSE(v2::InitFromConfigForSubModule(cfg));

  LoggerPtr l = NewForSubModule("service/nfc");
  EXPECT_EQ(l->Name(), "service/nfc");
  // The Infof call has to stay on the very next line, or the expected caller below no longer
  // matches.
  int line = __LINE__ + 1;
  l->Infof("card %v of %d", "c1", 7);
  l->WithField("request_id", "r1")->Warn("a", 1, 2, "b", 3.5);
  l->Debug();
  // The file is read with no flush or shutdown first, so the entries must be in it by the time the
  // log calls return.
  auto lines = v2::testutil::Lines(ReadFile(dir / "all.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"message\":\"card c1 of 7\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"caller\":\"logger_test.cc:" + std::to_string(line) + "#TestBody\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"logger\":\"service/nfc\""), std::string::npos);
  // Print style: a blank only between two neighbours that are both not texts.
  EXPECT_NE(lines[1].find("\"message\":\"a1 2b3.5\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"request_id\":\"r1\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"level\":\"warning\""), std::string::npos);
  EXPECT_EQ(lines[2].find("\"caller\""), std::string::npos);  // no values, no caller

  // The default factory and CreateChildLogger are untouched by the configured one.
  EXPECT_TRUE(New("service/nfc")->Enabled(Level::kDebug));
  auto child = l->CreateChildLogger("c/child");
  EXPECT_EQ(child->Name(), "c/child");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.log"));
}

TEST_F(LoggerTest, ResettingTheSubModuleFactoryDropsTheConfiguredOne) {
  TempDir dir;
  v2::Config cfg;
  cfg.directory = dir.path();
  ASSERT_FALSE(v2::InitFromConfigForSubModule(cfg));
  // The configuration names no logger, so the built-in level "info" applies and debug is off.
  // After the reset the console logger has debug on, which tells the two apart.
  EXPECT_FALSE(NewForSubModule("x")->Enabled(Level::kDebug));
  SetSubModuleFactory(nullptr);
  EXPECT_TRUE(NewForSubModule("x")->Enabled(Level::kDebug));
}

TEST_F(LoggerTest, CreateLoggerUsesTheDefaultCreator) {
  EXPECT_EQ(CreateLogger("plain", Level::kInfo)->Name(), "plain");
  std::vector<std::pair<std::string, Level>> calls;
  SetDefaultCreator([&](std::string_view name, Level level) {
    calls.emplace_back(std::string(name), level);
    // Calling CreateLogger here instead would come back to this creator without end.
    return New(name);
  });
  EXPECT_EQ(CreateDebugLogger("dbg")->Name(), "dbg");
  CreateLogger("warn", Level::kWarning);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("dbg"), Level::kDebug));
  EXPECT_EQ(calls[1], std::make_pair(std::string("warn"), Level::kWarning));
}

TEST_F(LoggerTest, DefaultConsoleLine) {
  ::testing::internal::CaptureStdout();
  New("app/x")->WithField("k", 1)->Infof("hello %s", "you");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Colours are forced for the default factory.
  EXPECT_EQ(out.rfind("\x1b[36mINFO\x1b[0m[", 0), 0u) << out;
  // Just the closing bracket is matched, since the time stamp before it differs on each run.
  EXPECT_NE(out.find("] hello you"), std::string::npos);
  EXPECT_NE(out.find(" \x1b[36mk\x1b[0m=1 \x1b[36mlogger\x1b[0m=app/x\n"), std::string::npos) << out;
}

TEST_F(LoggerTest, FatalEndsTheProcessWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(New("x")->Fatalf("bye %d", 1), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(New("x")->Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace lib::log
