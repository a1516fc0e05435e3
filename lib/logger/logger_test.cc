/*
 * Tests the caller-aware logger from call to result: which levels pass, which fields an entry
 * gains, how a fatal call ends the process and how the text line looks. Recorded entries are
 * checked through a hook, the formatter is called directly, and the standard logger is checked by
 * capturing standard output.
 */
#include "lib/logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/log/v2/test_util.h"

namespace lib::logger {
namespace {

namespace v2 = lib::log::v2;

// Keeps every entry it sees, with its fields.
class RecordingHook final : public v2::Hook {
 public:
  std::vector<Level> Levels() const override { return {std::begin(v2::kAllLevels), std::end(v2::kAllLevels)}; }
  Error Fire(v2::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(e);
    return {};
  }
  std::mutex mu;
  std::vector<v2::Entry> entries;
};

TEST(CallerLoggerTest, GatesByLevelAndAddsCaller) {
  auto hook = std::make_shared<RecordingHook>();
  LoggerPtr root = NewStructuredLogger("Root", Level::kDebug, {hook});
  LoggerPtr info = root->WrapLevel("Client", Level::kInfo);
  info->Debug("dropped");
  info->Debugf("dropped %d", 1);
  // Must stay directly above the Infof call, as `line` is the number of the next source line.
  int line = __LINE__ + 1;
  info->Infof("passed %d", 2);
  info->Warn("warned ", 3);
  ASSERT_EQ(hook->entries.size(), 2u);
  // This reference points into the vector, so it must not be used after another entry is logged,
  // which may move the elements.
  const auto& e = hook->entries[0];
  EXPECT_EQ(e.message, "passed 2");
  EXPECT_EQ(e.level, Level::kInfo);
  EXPECT_EQ(v2::FieldText(e.data.at("lname")), "Client");
  EXPECT_EQ(v2::FieldText(e.data.at("cfunc")), "logger_test.cc");
  EXPECT_EQ(v2::FieldText(e.data.at("cline")), std::to_string(line));
  // The text and the number are joined with no space added; the one in "warned 3" comes from the
  // first argument.
  EXPECT_EQ(hook->entries[1].message, "warned 3");
  EXPECT_EQ(hook->entries[1].level, Level::kWarning);

  // Wrap keeps the debug level and replaces the name.
  root->Wrap("Other")->Debug("seen");
  ASSERT_EQ(hook->entries.size(), 3u);
  EXPECT_EQ(v2::FieldText(hook->entries[2].data.at("lname")), "Other");

  // A panic-level logger passes nothing, not even fatal calls.
  LoggerPtr none = root->WrapLevel("None", Level::kPanic);
  none->Warn("x");
  // Fatal returns before its exit because the level does not pass; otherwise the test process
  // would end here.
  none->Fatal("not fatal here");
  EXPECT_EQ(hook->entries.size(), 3u);

  // WrapLevel of the structured form gives the bare caller logger; Wrap keeps it.
  EXPECT_NE(dynamic_cast<const CallerLogger*>(root->WrapLevel("a", Level::kInfo).get()), nullptr);
  EXPECT_NE(dynamic_cast<const StructuredLogger*>(root->Wrap("a").get()), nullptr);
}

TEST(CallerLoggerTest, FatalEndsTheProcess) {
  auto l = NewStructuredLogger("F", Level::kDebug, {});
  // The statement runs in a child process, so its exit leaves the test run alive. The logger has
  // no hooks, which shows that the exit does not depend on any output.
  EXPECT_EXIT(l->Fatalf("bye %d", 1), ::testing::ExitedWithCode(1), "");
}

TEST(TextFormatterTest, CompactLine) {
  // Fixes the zone to UTC so that the stamp ends in "Z" on every machine; the old zone returns at
  // the end of the test.
  v2::testutil::ScopedTZ tz("UTC0");
  v2::Entry e;
  e.time = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
  e.level = Level::kWarning;
  e.message = "hello";
  e.data = {{"cfunc", std::string("client.cc")}, {"cline", int64_t(42)}, {"lname", std::string("Default")}};
  EXPECT_EQ(*TextFormatter().Format(e), "2024-01-02T03:04:05Z WARNING client:42 [Default] hello\n");
  e.level = Level::kInfo;
  EXPECT_EQ(*TextFormatter().Format(e), "2024-01-02T03:04:05Z INFO    client:42 [Default] hello\n");
  // 9 lies outside the levels 0 to 6 and gives the unknown word. With "cfunc" gone the file
  // becomes "?", while the line number stays.
  e.level = static_cast<Level>(9);
  e.data.erase("cfunc");
  EXPECT_EQ(*TextFormatter().Format(e), "2024-01-02T03:04:05Z UNKNOWN ?:42 [Default] hello\n");
}

TEST(StdLoggerTest, WritesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  int line = __LINE__ + 1;
  NewStdLogger("Default")->Warnf("w %s", "x");
  std::string out = ::testing::internal::GetCapturedStdout();
  // The search starts at the space before the level, because the stamp ahead of it is the current
  // time.
  EXPECT_NE(out.find(" WARNING logger_test:" + std::to_string(line) + " [Default] w x\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace lib::logger
