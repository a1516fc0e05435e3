/*
 * Runs the rotating writer on real files in temporary directories and checks names, contents and
 * modes afterwards. A fake clock makes the stamps in backup names predictable, and a "megabyte" of
 * a few bytes lets short writes fill a file. Two tests go through the file hook and the structured
 * logger with several threads, one holding a write open behind a gate, the other rotating under
 * load. Tests that need an earlier state put files into the directory before the writer's first
 * write.
 */
#include "lib/log/v2/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/log/v2/file_hook.h"
#include "lib/log/v2/formatters.h"
#include "lib/log/v2/structured.h"
#include "lib/log/v2/test_util.h"
#include "testing/fake_clock.h"

namespace lib::log::v2 {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// 2023-11-14T22:13:20Z
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1700000000));

// Sorted, as the order of directory entries is unspecified. Stamps sort by time, and "-" comes
// before ".", so the backups of "g.log" stand oldest first in front of it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // A mask of 022 leaves the modes 0750 and 0640 as they are, so the tests can compare them
  // exactly. The mask belongs to the whole process, hence the restore in TearDown.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  RotatingFileOptions Options(int64_t max_size) {
    RotatingFileOptions o;
    // The "logs" directory doesn't exist yet, so the first write has to make it, unless a test
    // does.
    o.filename = dir_ / "logs/g.log";
    o.max_size = max_size;
    o.megabyte = 10;  // bytes, so a few writes fill a file
    o.clock = clock_;
    return o;
  }

  TempDir dir_;
  std::shared_ptr<testing_support::FakeClock> clock_ =
      std::make_shared<testing_support::FakeClock>(kStart);
  mode_t old_mask_ = 0;
};

TEST_F(RotatingWriterTest, BackupNameUsesUtcMilliseconds) {
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/x/service.log",
                                           kStart + std::chrono::milliseconds(7)),
            "/var/log/x/service-2023-11-14T22-13-20.007.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("service.log", kStart), "service-2023-11-14T22-13-20.000.log");
}

TEST_F(RotatingWriterTest, CreatesOnFirstWriteAndRotatesBySize) {
  RotatingFileWriter w(Options(2));  // 20 bytes
  EXPECT_FALSE(testutil::Exists(dir_ / "logs"));
  ASSERT_FALSE(w.Write("0123456789"));
  EXPECT_EQ(testutil::Mode(dir_ / "logs"), 0750u);
  EXPECT_EQ(testutil::Mode(dir_ / "logs/g.log"), 0640u);
  ASSERT_FALSE(w.Write("abcdefghij"));  // exactly full: no rotation yet
  EXPECT_EQ(Names(dir_ / "logs"), std::vector<std::string>{"g.log"});
  clock_->Advance(std::chrono::milliseconds(42));
  // 20 + 4 bytes pass the limit of 20, so the full file is renamed with the clock's time at this
  // write, 42 ms after the start.
  ASSERT_FALSE(w.Write("next"));
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"g-2023-11-14T22-13-20.042.log", "g.log"}));
  EXPECT_EQ(ReadFile(dir_ / "logs/g-2023-11-14T22-13-20.042.log"), "0123456789abcdefghij");
  EXPECT_EQ(ReadFile(dir_ / "logs/g.log"), "next");
  EXPECT_EQ(testutil::Mode(dir_ / "logs/g-2023-11-14T22-13-20.042.log"), 0640u);

  Error err = w.Write(std::string(21, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write length 21 exceeds maximum file size 20");
}

// Lines written together land in the files that one Write per line would
// have put them in, even when they fill several files in one millisecond; a
// line too long for any file is left out alone.
TEST_F(RotatingWriterTest, LinesTogetherRotateAsLinesAlone) {
  // The lengths are 5, 7, 3, 10, 2 and 5 bytes. With 10 bytes a file they group as 5, 7 + 3, 10
  // and 2 + 5, which makes four files and three rotations.
  const std::vector<std::string> lines = {"aaaa\n", "bbbbbb\n", "cc\n", "ddddddddd\n", "e\n", "ffff\n"};
  std::string all;
  for (const auto& l : lines) all += l;
  // The files' contents, oldest first.
  auto contents = [&](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& n : Names(dir))
      if (n != "g.log") out.push_back(ReadFile(dir + "/" + n));
    out.push_back(ReadFile(dir + "/g.log"));
    return out;
  };
  TempDir one, together;
  {
    RotatingFileOptions o = Options(1);  // 10 bytes a file
    o.filename = one / "g.log";
    RotatingFileWriter w(o);
    for (const auto& l : lines) {
      ASSERT_FALSE(w.Write(l));
      // Gives each backup a stamp of its own. In the block below the clock stands still, so there
      // the writer has to find free names itself.
      clock_->Advance(std::chrono::milliseconds(1));
    }
  }
  {
    RotatingFileOptions o = Options(1);
    o.filename = together / "g.log";
    RotatingFileWriter w(o);
    ASSERT_FALSE(w.WriteLines(all));
  }
  // Compares contents and not names, since the stamps of the two runs differ.
  EXPECT_EQ(contents(together.path()), contents(one.path()));
  EXPECT_EQ(contents(one.path()), (std::vector<std::string>{"aaaa\n", "bbbbbb\ncc\n", "ddddddddd\n", "e\nffff\n"}));

  TempDir batch;
  RotatingFileOptions o = Options(1);
  o.filename = batch / "g.log";
  RotatingFileWriter w(o);
  // The 21-byte line is skipped with an error, while the three short lines, 9 bytes in all, still
  // share one file.
  Error err = w.WriteLines("ab\n" + std::string(20, 'x') + "\ncd\nef\n");
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(batch / "g.log"), "ab\ncd\nef\n");
}

// A writer whose first write waits until the test lets it go.
class GatedWriter final : public LineWriter {
 public:
  Error Write(std::string_view data) override { return WriteLines(data); }
  Error WriteLines(std::string_view lines) override {
    std::unique_lock<std::mutex> lock(mu);
    // Recorded before the wait, so the test can see that a write has begun while it is still held.
    writes.emplace_back(lines);
    entered.notify_all();
    // Waiting gives up the mutex, which lets the test read writes and set released. Once that is
    // set, later writes pass straight through.
    open.wait(lock, [&] { return released; });
    return {};
  }
  std::mutex mu;
  std::condition_variable entered, open;
  bool released = false;
  std::vector<std::string> writes;
};

// A plain Writer without WriteLines, so the hook is also tried with a target that can't take lines
// together.
class TextSink final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    text += data;
    return {};
  }
  std::mutex mu;
  std::string text;
};

// Lines that come while a file is being written go out together in the
// next write; an entry for two files of one formatter is formatted once.
TEST(FileHookTest, LinesMeetingAtAFileShareOneWrite) {
  auto gated = std::make_shared<GatedWriter>();
  auto json = std::make_shared<JsonFormatter>();
  struct Counting final : public Formatter {
    explicit Counting(FormatterPtr f) : f(std::move(f)) {}
    Result<std::string> Format(Entry& e) const override {
      ++calls;
      return f->Format(e);
    }
    FormatterPtr f;
    // Mutable because Format is const, atomic because several threads log at once.
    mutable std::atomic<int> calls{0};
  };
  auto counting = std::make_shared<Counting>(json);
  auto hook = std::make_shared<FileHook>(gated, FileLevels(Level::kInfo), counting);
  auto other = std::make_shared<TextSink>();
  StructuredOptions o;
  o.hooks = {hook, std::make_shared<FileHook>(other, FileLevels(Level::kInfo), counting)};
  FieldLogger logger(std::make_shared<StructuredLogger>(std::move(o)));

  // Needs its own thread: this call stays inside the gated writer until the test opens the gate.
  std::thread first([&] { logger.Log(Level::kInfo, "first"); });
  {
    std::unique_lock<std::mutex> lock(gated->mu);
    // Makes sure the first line is already being written; otherwise later lines could join it and
    // the count of writes would vary.
    gated->entered.wait(lock, [&] { return gated->writes.size() == 1; });
  }
  std::vector<std::thread> more;
  for (int i = 0; i < 5; ++i) more.emplace_back([&, i] { logger.Log(Level::kInfo, "line " + std::to_string(i)); });
  // The gate is still closed here, so these joins return just because Log doesn't wait for a busy
  // file. If it did, the test would hang.
  for (auto& t : more) t.join();  // their lines wait for the first write
  {
    std::lock_guard<std::mutex> lock(gated->mu);
    // Set under the mutex, so the writer can't miss it between checking the condition and going to
    // sleep.
    gated->released = true;
  }
  gated->open.notify_all();
  first.join();

  // One write for the first line and one for the five that came meanwhile. The threads are joined,
  // so no lock is needed to read.
  ASSERT_EQ(gated->writes.size(), 2u);
  EXPECT_EQ(testutil::Lines(gated->writes[1]).size(), 5u);
  // Six entries, each formatted once for both files.
  EXPECT_EQ(counting->calls, 6);
  EXPECT_EQ(testutil::Lines(other->text).size(), 6u);
}

// Eight threads at once through one file hook into rotating files: every
// line arrives once and whole.
TEST_F(RotatingWriterTest, ConcurrentLinesArriveOnceAndWhole) {
  RotatingFileOptions o = Options(1);
  o.megabyte = 4096;  // files of 4 KiB: many rotations
  auto hook = std::make_shared<FileHook>(std::make_shared<RotatingFileWriter>(o), FileLevels(Level::kInfo),
                                         std::make_shared<JsonFormatter>());
  StructuredOptions so;
  so.hooks = {hook};
  FieldLogger logger(std::make_shared<StructuredLogger>(std::move(so)));
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Thread and line number make each message unique, such as "t3-17", so a lost or doubled
      // line shows in the counts below.
      for (int i = 0; i < kLines; ++i) logger.Log(Level::kInfo, "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  std::set<std::string> seen;
  size_t lines = 0;
  // Covers the backups and the current file. No backup limit is set, so rotation deletes no lines.
  for (const auto& n : Names(dir_ / "logs")) {
    for (const auto& line : testutil::Lines(ReadFile(dir_ / ("logs/" + n)))) {
      ++lines;
      ASSERT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
      size_t at = line.find("\"message\":\"");
      ASSERT_NE(at, std::string::npos) << line;
      // The searched key with its quotes and colon is 11 characters long; the message runs from
      // there to the next quote.
      seen.insert(line.substr(at + 11, line.find('"', at + 11) - at - 11));
    }
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
  // Together with the line count this rules out one line lost and another doubled, which would
  // leave the total right.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST_F(RotatingWriterTest, MissingSizeMeansOneHundredMegabytes) {
  RotatingFileWriter w(Options(0));  // 100 * 10 bytes
  // 100 writes of 10 bytes fill the 1000 bytes exactly, so the one byte after the loop is what
  // rotates.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(w.Write("0123456789"));
  EXPECT_EQ(Names(dir_ / "logs").size(), 1u);
  ASSERT_FALSE(w.Write("x"));
  EXPECT_EQ(Names(dir_ / "logs").size(), 2u);
}

TEST_F(RotatingWriterTest, AppendsToExistingFileAndRotatesAtOpenWhenFull) {
  std::filesystem::create_directories(dir_ / "logs");
  testutil::WriteFile(dir_ / "logs/g.log", "old-");
  {
    // The inner scope closes this writer before the file is rewritten below. The next writer then
    // has to learn the size from the file itself.
    RotatingFileWriter w(Options(2));
    ASSERT_FALSE(w.Write("new"));
    EXPECT_EQ(ReadFile(dir_ / "logs/g.log"), "old-new");
  }
  testutil::WriteFile(dir_ / "logs/g.log", std::string(15, 'o'));
  RotatingFileWriter w(Options(2));
  ASSERT_FALSE(w.Write("12345"));  // 15 + 5 reaches the size: set aside first
  EXPECT_EQ(ReadFile(dir_ / "logs/g.log"), "12345");
  EXPECT_EQ(Names(dir_ / "logs").size(), 2u);
}

TEST_F(RotatingWriterTest, KeepsNewestBackupsAndDropsOldOnes) {
  auto o = Options(1);  // 10 bytes
  o.max_backups = 2;
  o.max_age = 1;
  std::filesystem::create_directories(dir_ / "logs");
  // Goes at the first write already, by age; the two files after it stay because one has no valid
  // stamp and the other a different prefix.
  testutil::WriteFile(dir_ / "logs/g-2020-01-01T00-00-00.000.log", "ancient");
  testutil::WriteFile(dir_ / "logs/g-notatime.log", "kept: not a backup name");
  testutil::WriteFile(dir_ / "logs/other-2020-01-01T00-00-00.000.log", "another group");
  RotatingFileWriter w(o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(w.Write("0123456789"));
    // The writes come at seconds 0 to 4, and those from second 1 on rotate. The backups are thus
    // stamped 21 to 24, of which 23 and 24 remain.
    clock_->Advance(std::chrono::seconds(1));
  }
  // Four rotations happened; two newest backups stay, the ancient one is gone.
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"g-2023-11-14T22-13-23.000.log", "g-2023-11-14T22-13-24.000.log",
                                      "g-notatime.log", "g.log", "other-2020-01-01T00-00-00.000.log"}));

  // Age alone: a backup older than max_age days goes at the next rotation.
  auto aged = Options(1);
  aged.filename = dir_ / "aged/a.log";
  aged.max_age = 1;
  std::filesystem::create_directories(dir_ / "aged");
  // The clock has moved on five seconds, to 22:13:25, so the cutoff is that time on the 13th. This
  // backup is six seconds too old; the next one is under a day old and stays. Both are judged when
  // the file is opened, without a rotation.
  testutil::WriteFile(dir_ / "aged/a-2023-11-13T22-13-19.000.log", "two days");
  testutil::WriteFile(dir_ / "aged/a-2023-11-14T00-00-00.000.log", "hours");
  RotatingFileWriter a(aged);
  ASSERT_FALSE(a.Write("0123456789"));
  EXPECT_EQ(Names(dir_ / "aged"),
            (std::vector<std::string>{"a-2023-11-14T00-00-00.000.log", "a.log"}));
}

TEST_F(RotatingWriterTest, UnwritableDirectoryIsAnError) {
  // With a plain file in the directory's place, stat fails with ENOTDIR and not ENOENT, so the
  // writer reports it and doesn't try to create anything.
  testutil::WriteFile(dir_ / "logs", "a file where the directory should be");
  RotatingFileWriter w(Options(1));
  Error err = w.Write("x");
  ASSERT_TRUE(err);
  // rfind from position 0 that returns 0 means that the text starts with this prefix.
  EXPECT_EQ(err.Text().rfind("error getting log file info: stat " + (dir_ / "logs/g.log") + ": Not a directory", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace lib::log::v2
