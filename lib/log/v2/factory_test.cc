/*
 * Checks which loggers reach which files and the console by logging through real factories and
 * reading the results back. The fixture turns a YAML text into a configured factory that writes
 * into a temporary directory and an in-memory console. Each test then logs under chosen names and
 * looks at which files exist and what lines they hold. The last test works on the process-wide
 * sub-module factory instead and puts the default back when it is done.
 */
#include "lib/log/v2/factory.h"

#include <gtest/gtest.h>

#include "lib/log/v2/test_util.h"
#include "testing/fake_clock.h"

namespace lib::log::v2 {
namespace {

using testutil::Exists;
using testutil::Lines;
using testutil::ReadFile;
using testutil::TempDir;

// Stands in for the console and keeps all output in memory. Write reports no error, and the mutex
// lets loggers on several threads share one writer.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(data);
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class FactoryTest : public ::testing::Test {
 protected:
  // The directory is set between parsing and Init because Init refuses a configuration without
  // one. EXPECT is used rather than ASSERT because the ASSERT macros need a function that returns
  // void.
  std::shared_ptr<ByConfigLoggerFactory> Make(const std::string& yaml) {
    auto cfg = ParseConfig(yaml);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    cfg->directory = dir_.path();
    EXPECT_FALSE(cfg->Init());
    FactoryOptions o;
    o.console = console_;
    // A fixed answer keeps the console text the same whether or not the tests run in a terminal.
    o.console_is_terminal = [] { return false; };
    o.sleeper = sleeper_;
    return NewByConfigLoggerFactory(std::move(*cfg), o);
  }
  // Takes the group name without its extension, so "service" reads service.log in the test's
  // directory.
  std::string File(const std::string& group) { return ReadFile(dir_ / (group + ".log")); }

  // One directory serves the whole test, so two factories made in the same test must use different
  // group names to keep their lines apart.
  TempDir dir_;
  std::shared_ptr<StringWriter> console_ = std::make_shared<StringWriter>();
  std::shared_ptr<testutil::ManualSleeper> sleeper_ = std::make_shared<testutil::ManualSleeper>();
};

TEST_F(FactoryTest, AreaGroupsOnDemand) {
  // Only the default group is configured, and it has no file, so any file found later was made on
  // demand.
  auto f = Make("groups:\n  - file: default\n");
  EXPECT_FALSE(Exists(dir_ / "service.log"));
  f->New("service/nfc")->Log(Level::kInfo, "from nfc");
  f->New("service/Access")->Log(Level::kInfo, "from access");
  // The next three names must not create a file: the area is the default one, there is no slash,
  // or the part before the slash is empty.
  f->New("default/x")->Log(Level::kInfo, "default area");
  f->New("face_service")->Log(Level::kInfo, "no slash");
  f->New("/lead")->Log(Level::kInfo, "empty area");
  auto lines = Lines(File("service"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message\":\"from nfc\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"logger\":\"service/nfc\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"logger\":\"service/Access\""), std::string::npos);
  EXPECT_FALSE(Exists(dir_ / "default.log"));
  EXPECT_FALSE(Exists(dir_ / "face_service.log"));
  // This would be the file of a group with an empty name, which "/lead" would give if empty areas
  // were accepted.
  EXPECT_FALSE(Exists(dir_ / ".log"));
  auto snap = f->Snapshot();
  ASSERT_EQ(snap.groups.size(), 2u);  // default and service
  EXPECT_EQ(snap.groups[1].file, "service");
  // The group made on demand matches by area, which is why "service/Access" joined the file that
  // "service/nfc" had started.
  EXPECT_EQ(snap.groups[1].loggers, std::vector<std::string>{"service/*"});
}

TEST_F(FactoryTest, AllowFilesSendsOtherAreasToOthers) {
  auto f = Make("allow_files: [http]\n");
  f->New("service/nfc")->Log(Level::kInfo, "svc");
  f->New("http/NfcController")->Log(Level::kInfo, "ctl");
  f->New("face_service")->Log(Level::kInfo, "flat");
  EXPECT_FALSE(Exists(dir_ / "service.log"));
  auto others = Lines(File("others"));
  ASSERT_EQ(others.size(), 1u);
  EXPECT_NE(others[0].find("\"message\":\"svc\""), std::string::npos);
  auto http = Lines(File("http"));
  ASSERT_EQ(http.size(), 1u);
  EXPECT_NE(http[0].find("\"message\":\"ctl\""), std::string::npos);
}

// The group "all" names no loggers and still gets all three entries, including the one from a name
// without a slash. The pattern '*' also matches across the slash, as "bad" from "service/nfc"
// shows.
TEST_F(FactoryTest, GroupWithoutLoggersReceivesEveryLogger) {
  auto f = Make("groups:\n  - file: all\n  - file: errors\n    level: error\n    loggers: ['*']\n");
  f->New("face_service")->Log(Level::kInfo, "flat");
  f->New("service/nfc")->Log(Level::kInfo, "area");
  f->New("service/nfc")->Log(Level::kError, "bad");
  auto all = Lines(File("all"));
  ASSERT_EQ(all.size(), 3u);
  // The area file is made beside the configured groups and takes the two entries logged under
  // "service/nfc".
  EXPECT_EQ(Lines(File("service")).size(), 2u);
  auto errors = Lines(File("errors"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("\"level\":\"error\""), std::string::npos);
}

// The service loggers get debug and the console. "db/DatabaseService" matches no entry and falls
// back to the default settings, which are info and no console.
TEST_F(FactoryTest, LoggerSettingsChooseLevelAndConsole) {
  auto f = Make(
      "loggers:\n  - name: service/*\n    level: debug\n    std: true\n"
      "groups:\n  - file: all\n    level: debug\n");
  auto nfc = f->New("service/nfc");
  // Passed to Log as the caller, so the console line must name this test file.
  auto here = std::source_location::current();
  nfc->Log(Level::kDebug, "nfc debug", &here);
  auto db = f->New("db/DatabaseService");
  EXPECT_FALSE(db->Enabled(Level::kDebug));
  db->Log(Level::kDebug, "db debug");
  db->Log(Level::kInfo, "db info");
  std::string console = console_->Text();
  EXPECT_NE(console.find("msg=\"nfc debug\""), std::string::npos) << console;
  EXPECT_NE(console.find("logger=service/nfc"), std::string::npos);
  EXPECT_NE(console.find("caller=\"factory_test.cc:"), std::string::npos) << console;
  // Looks for the start of both db messages; neither may appear, because only the service entry
  // turns the console on.
  EXPECT_EQ(console.find("db "), std::string::npos);
  std::string all = File("all");
  EXPECT_NE(all.find("nfc debug"), std::string::npos);
  // The group accepts debug, but the logger drops the entry before any hook sees it.
  EXPECT_EQ(all.find("db debug"), std::string::npos);  // the logger is at info
  EXPECT_NE(all.find("db info"), std::string::npos);
}

// Words are compared exactly, so "Debug" fails on its capital and "warn" on its length. "trace"
// and "fatal" are levels of the logger but not configuration words, so they give info as well.
TEST_F(FactoryTest, LevelWordsOutsideTheFourMeanInfo) {
  struct Case {
    const char* word;
    Level want;
  };
  for (Case c : {Case{"debug", Level::kDebug}, {"Debug", Level::kInfo}, {"warn", Level::kInfo},
                 {"trace", Level::kInfo}, {"fatal", Level::kInfo}, {"warning", Level::kWarning},
                 {"error", Level::kError}, {"info", Level::kInfo}}) {
    auto f = Make(std::string("loggers:\n  - name: x\n    level: ") + c.word + "\n");
    EXPECT_EQ(f->New("x")->Logger()->level(), c.want) << c.word;
  }
}

// Two limits apply in turn, first the logger's level and then the group's. With the logger at
// debug, the info file gets only "i", the dbg file gets "d" and "i", and trace ranks below debug
// and passes neither.
TEST_F(FactoryTest, GroupLevelLimitsWhatAFileReceives) {
  auto f = Make(
      "loggers:\n  - name: default\n    level: debug\n"
      "groups:\n  - file: info\n    level: info\n  - file: dbg\n    level: debug\n");
  auto l = f->New("x");
  l->Log(Level::kDebug, "d");
  l->Log(Level::kInfo, "i");
  l->Log(Level::kTrace, "t");  // dropped by the logger
  EXPECT_EQ(Lines(File("info")).size(), 1u);
  EXPECT_EQ(Lines(File("dbg")).size(), 2u);
  // A group at debug fed by a logger at info sees no debug entries.
  auto g = Make("groups:\n  - file: dbg2\n    level: debug\n");
  // No logger settings are given here, so "y" runs at info and the group's debug level has nothing
  // more to let through.
  g->New("y")->Log(Level::kDebug, "hidden");
  g->New("y")->Log(Level::kInfo, "shown");
  EXPECT_EQ(Lines(File("dbg2")).size(), 1u);
}

// FileLevels lists only debug, info, warning and error, so no file hook is called for a fatal
// entry and the file is not even created. The checks after Log also show that logging at fatal
// does not end the process.
TEST_F(FactoryTest, FatalNeverReachesAFile) {
  auto f = Make("loggers:\n  - name: default\n    std: true\ngroups:\n  - file: all\n");
  f->New("x")->Log(Level::kFatal, "the end");
  EXPECT_FALSE(Exists(dir_ / "all.log"));
  EXPECT_NE(console_->Text().find("level=fatal msg=\"the end\""), std::string::npos);
}

// The pattern 'none' matches none of the names used, so the files req and ab can only be filled
// through their field patterns.
TEST_F(FactoryTest, FieldHooksInPatternOrder) {
  auto f = Make(
      "groups:\n"
      "  - file: main\n    loggers: ['service/*']\n"
      "  - file: req\n    loggers: ['none']\n    fields: ['request_id:abc*']\n"
      "  - file: ab\n    loggers: ['none']\n    fields: ['a', 'b:yes']\n");
  auto l = f->New("db/x");
  l->WithField("request_id", std::string("abc-1"))->Log(Level::kInfo, "matched");
  l->WithField("request_id", std::string("xyz"))->Log(Level::kInfo, "other id");
  // The pattern 'a' is tried first, and its missing field ends the search, so the matching 'b:yes'
  // is never reached.
  l->WithField("b", std::string("yes"))->Log(Level::kInfo, "b without a");
  // A pattern without a value accepts whatever the field holds, here the number 1.
  l->WithField("a", int64_t(1))->Log(Level::kInfo, "a present");
  auto req = Lines(File("req"));
  // Only "abc-1" fits 'abc*'; "xyz" does not, and the other entries carry no request_id.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_NE(req[0].find("\"message\":\"matched\""), std::string::npos);
  auto ab = Lines(File("ab"));
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_NE(ab[0].find("a present"), std::string::npos);
  // A logger that also matches the group's loggers writes the entry twice.
  auto svc = f->New("service/nfc");
  svc->WithField("request_id", std::string("abc"))->Log(Level::kInfo, "twice");
  // Here the name and the field lead to the same group, so one call to Log leaves two lines in one
  // file.
  auto g2 = Make("groups:\n  - file: both\n    loggers: ['service/*']\n    fields: ['request_id']\n");
  g2->New("service/nfc")->WithField("request_id", std::string("r"))->Log(Level::kInfo, "dup");
  EXPECT_EQ(Lines(File("both")).size(), 2u);
}

TEST_F(FactoryTest, BadFieldPatternLeavesGroupWithoutFieldHook) {
  ::testing::internal::CaptureStdout();
  // The patterns are parsed in the constructor, so the capture of standard output has to surround
  // Make.
  auto f = Make("groups:\n  - file: g\n    loggers: ['none']\n    fields: ['a:b:c']\n");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "!!!logger#parse field patterns failed: invalid field pattern, Filename: g\n");
  // The name does not match 'none' and no field hook exists, so nothing reaches the group and its
  // file is never created.
  f->New("x")->WithField("a", std::string("b:c"))->Log(Level::kInfo, "m");
  EXPECT_FALSE(Exists(dir_ / "g.log"));
}

// The first file hook fails on its write, which stops the hooks after it, yet the logger still
// writes its own console line.
TEST_F(FactoryTest, UnwritableFileReportsAndStillWritesConsole) {
  testutil::WriteFile(dir_ / "blocked", "x");
  auto cfg = ParseConfig("loggers:\n  - name: default\n    std: true\ngroups:\n  - file: a\n  - file: b\n");
  cfg->directory = dir_ / "blocked";  // a file, not a directory
  // Init accepts the path all the same; the failure only shows at the first write.
  ASSERT_FALSE(cfg->Init());
  FactoryOptions o;
  o.console = console_;
  o.console_is_terminal = [] { return false; };
  auto f = NewByConfigLoggerFactory(*cfg, o);
  ::testing::internal::CaptureStderr();
  f->New("x")->Log(Level::kInfo, "still here");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err).size(), 1u) << err;  // the second hook is skipped
  // A search with rfind from position 0 is a prefix test, used because the rest of the message
  // depends on the path and the system.
  EXPECT_EQ(err.rfind("Failed to fire hook: error getting log file info: stat ", 0), 0u) << err;
  EXPECT_NE(console_->Text().find("still here"), std::string::npos);
}

// The order of the groups is the point: "plain" is written before the message is masked and
// "after" once it has been. "after" does not reuse the line made for "plain", because a file hook
// reuses only the last line, and the masked group's formatter made that one.
TEST_F(FactoryTest, MaskedGroupMasksMessageForLaterHooksButNotFields) {
  auto f = Make(
      "loggers:\n  - name: default\n    std: true\n"
      "groups:\n  - file: plain\n  - file: masked\n    mask: true\n  - file: after\n");
  f->New("x")
      ->WithField("email", std::string("john.doe@example.com"))
      ->Log(Level::kInfo, "mail john.doe@example.com");
  EXPECT_NE(File("plain").find("\"message\":\"mail john.doe@example.com\""), std::string::npos);
  std::string masked = File("masked");
  EXPECT_NE(masked.find("\"message\":\"mail john***\""), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"email\":\"john.doe@example.com\""), std::string::npos);
  // The hooks share the entry: later files and the console carry the masked text.
  EXPECT_NE(File("after").find("\"message\":\"mail john***\""), std::string::npos);
  EXPECT_NE(console_->Text().find("msg=\"mail john***\""), std::string::npos);
}

// A group without max_size gets 7 units and an explicit 0 counts as 100 units, so at 100 bytes a
// unit the limits are 700 and 10,000 bytes.
TEST_F(FactoryTest, MissingSizeDefaultWithSmallMegabyte) {
  auto cfg = ParseConfig("groups:\n  - file: default\n  - file: zero\n    max_size: 0\n  - file: seven\n");
  cfg->directory = dir_.path();
  ASSERT_FALSE(cfg->Init());
  FactoryOptions o;
  o.megabyte = 100;  // bytes: a default group rotates at 700 bytes, an explicit 0 at 10,000
  o.console = console_;
  auto f = NewByConfigLoggerFactory(*cfg, o);
  auto l = f->New("x");
  // The messages alone come to 20 x 60 = 1,200 bytes, enough to pass 700, while reaching 10,000
  // would take lines of 500 bytes each.
  for (int i = 0; i < 20; ++i) l->Log(Level::kInfo, std::string(60, 'm'));
  size_t seven = 0, zero = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    std::string n = e.path().filename();
    // Rotated files carry the group name and a hyphen, so the current file, seven.log, is not
    // counted.
    if (n.rfind("seven-", 0) == 0) ++seven;
    if (n.rfind("zero-", 0) == 0) ++zero;
  }
  EXPECT_GE(seven, 1u);
  EXPECT_EQ(zero, 0u);
}

// The level tells the two factories apart: the default one enables debug, and the configured one
// stops at info.
TEST(SubModuleFactoryTest, InitFromConfigInstallsOrLeavesDefault) {
  Config empty;
  // Init rejects the configuration for its empty directory, so no factory is installed.
  Error err = InitFromConfigForSubModule(empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "log directory is empty");
  // Still the default factory: console logger at debug without hooks.
  EXPECT_TRUE(NewForSubModule("a/b")->Enabled(Level::kDebug));

  TempDir dir;
  Config cfg;
  cfg.directory = dir.path();
  ASSERT_FALSE(InitFromConfigForSubModule(cfg));
  auto l = NewForSubModule("service/x");
  EXPECT_FALSE(l->Enabled(Level::kDebug));
  l->Log(Level::kInfo, "configured");
  // The area group works through the installed factory too, with no group configured for
  // "service".
  EXPECT_NE(ReadFile(dir / "service.log").find("configured"), std::string::npos);
  EXPECT_TRUE(New("service/y")->Enabled(Level::kDebug));  // the default factory never changes
  // The slot belongs to the whole process, so it is cleared here for tests that run later.
  SetLoggerFactoryForSubModule(nullptr);
  EXPECT_TRUE(NewForSubModule("service/x")->Enabled(Level::kDebug));
}

}  // namespace
}  // namespace lib::log::v2
