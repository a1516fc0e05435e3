/*
 * Drives the scheduler with a fake clock and a manual sleeper, so hours of schedule pass without
 * waiting and run counts can be checked exactly. Interval tests start the scheduler, wait until
 * its loop sleeps, then step time to just before and onto a due moment. Parser and next-time cases
 * go through tables without starting a scheduler. Where a job must be caught in mid-run, the test
 * spins on an atomic flag that the job sets.
 */
#include "lib/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "testing/log_capture.h"
#include "testing/manual_sleeper.h"

namespace lib::cron {
namespace cron_test {

using namespace std::chrono_literals;

// "2h5m10s" is 7200 + 300 + 10 = 7510. "0h7m" passes, as only a zero total is refused; "5m1h" and
// "1h1h" break the order of units, and the blank ending "1h " is no digit.
TEST(CronTest, ParsesEveryEntries) {
  struct Case {
    std::string spec;
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"@every 1h", 3600},    {"@every 1h30m", 5400}, {"@every 2h5m10s", 7510}, {"@every 45s", 45},
      {"@every 0h7m", 420},   {"@every 90m", 5400},   {"@every 0s", -1},        {"@every ", -1},
      {"@every 5", -1},       {"@every 5m1h", -1},    {"@every 1d", -1},        {"@hourly", -1},
      {"0 * * * * *", -1},    {"@every -1h", -1},     {"@every 1h ", -1},       {"@every 1h1h", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = ParseEvery(c.spec);
    if (c.seconds < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->count(), c.seconds);
    }
  }
}

// Member order matters: the sleeper is built on the clock and the scheduler on both. Destruction
// runs the other way, so the scheduler's thread is joined before the fixture lets go of its clock
// and sleeper.
struct Fixture {
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::ManualSleeper> sleeper = std::make_shared<testing_support::ManualSleeper>(clock);
  Cron cron{Options{clock, sleeper, nullptr}};
};

TEST(CronTest, RunsExactlyTheRunsThatAreDue) {
  Fixture f;
  std::atomic<int> hourly{0}, quarter{0};
  ASSERT_TRUE(f.cron.AddFunc("@every 1h", [&](const lib::Context&) { ++hourly; }));
  ASSERT_TRUE(f.cron.AddFunc("@every 15m", [&](const lib::Context&) { ++quarter; }));
  f.cron.Start();
  // Start only launches the thread. Waiting for its first sleep makes sure the loop has worked out
  // its wait before time moves.
  ASSERT_TRUE(f.sleeper->WaitIdle());
  ASSERT_TRUE(f.sleeper->Step(14min));
  EXPECT_EQ(quarter, 0);
  ASSERT_TRUE(f.sleeper->Step(1min));
  EXPECT_EQ(quarter, 1);
  // Two steps, not one of 30 minutes: a single jump from 0:15 to 0:45 would pass two due times but
  // give one run, leaving quarter at 2.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.sleeper->Step(15min));
  ASSERT_TRUE(f.sleeper->Step(14min));
  EXPECT_EQ(hourly, 0);
  EXPECT_EQ(quarter, 3);
  ASSERT_TRUE(f.sleeper->Step(1min));
  EXPECT_EQ(hourly, 1);
  EXPECT_EQ(quarter, 4);
  // A jump of many intervals runs once; the next run is one interval after the jump.
  ASSERT_TRUE(f.sleeper->Step(5h));
  EXPECT_EQ(hourly, 2);
  EXPECT_EQ(quarter, 5);
  // The jump landed on 6:00. The hourly entry was due at 2:00 and its next step, 3:00, had passed
  // too, so it now waits for 7:00.
  ASSERT_TRUE(f.sleeper->Step(59min));
  EXPECT_EQ(hourly, 2);
  ASSERT_TRUE(f.sleeper->Step(1min));
  EXPECT_EQ(hourly, 3);
}

TEST(CronTest, AThrowingJobIsLoggedAndTheScheduleGoesOn) {
  // Declared before the fixture, so the capture is in place when the scheduler makes its logger
  // and outlives the scheduler's thread.
  testing_support::LogCapture logs;
  Fixture f;
  std::atomic<int> runs{0};
  ASSERT_TRUE(f.cron.AddFunc("@every 1m", [&](const lib::Context&) {
    ++runs;
    throw std::runtime_error("boom");
  }));
  f.cron.Start();
  ASSERT_TRUE(f.sleeper->WaitIdle());
  ASSERT_TRUE(f.sleeper->Step(1min));
  ASSERT_TRUE(f.sleeper->Step(1min));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(logs.Has("panic: boom"));
}

TEST(CronTest, AnEntryAddedWhileRunningIsPickedUp) {
  Fixture f;
  std::atomic<int> runs{0};
  f.cron.Start();
  ASSERT_TRUE(f.sleeper->WaitIdle());
  // With no entry the loop sleeps toward its 24-hour limit. The count taken here lets the later
  // WaitIdle ask for a new sleep, so the old one is not mistaken for the loop having seen the
  // entry.
  const uint64_t before = f.sleeper->Sleeps();
  ASSERT_TRUE(f.cron.AddFunc("@every 10s", [&](const lib::Context&) { ++runs; }));
  ASSERT_TRUE(f.sleeper->WaitIdle(before));
  ASSERT_TRUE(f.sleeper->Step(10s));
  EXPECT_EQ(runs, 1);
}

TEST(CronTest, StopEndsTheLoopAndNothingRunsAfter) {
  Fixture f;
  std::atomic<int> runs{0};
  ASSERT_TRUE(f.cron.AddFunc("@every 1s", [&](const lib::Context&) { ++runs; }));
  f.cron.Start();
  ASSERT_TRUE(f.sleeper->WaitIdle());
  f.cron.Stop();
  f.sleeper->Advance(1h);
  EXPECT_EQ(runs, 0);
  f.cron.Stop();  // twice is fine
  f.cron.Start();  // a stopped scheduler stays stopped
  EXPECT_EQ(runs, 0);
}

// The job spends 20 ms of real time after setting entered, so Stop normally arrives while it runs.
// If Stop returned without joining, finished could still be false at the check.
TEST(CronTest, StopWaitsForTheRunningJob) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto sleeper = std::make_shared<testing_support::ManualSleeper>(clock);
  auto cron = std::make_unique<Cron>(Options{clock, sleeper, nullptr});
  std::atomic<bool> entered{false}, finished{false};
  ASSERT_TRUE(cron->AddFunc("@every 1s", [&](const lib::Context&) {
    entered = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  cron->Start();
  ASSERT_TRUE(sleeper->WaitIdle());
  sleeper->Advance(1s);
  while (!entered) std::this_thread::yield();
  cron->Stop();
  EXPECT_TRUE(finished);
}

// A wall clock set back (or forward) moves no run: intervals are monotonic.
TEST(CronTest, AWallClockStepMovesNoRun) {
  // Two hours is more than the interval: measured on the wall clock, the forward step would make
  // the job due at once and the backward one would hold it past the hour.
  for (auto step : {-2h, 2h}) {
    SCOPED_TRACE(step.count());
    Fixture f;
    std::atomic<int> runs{0};
    ASSERT_TRUE(f.cron.AddFunc("@every 1h", [&](const lib::Context&) { ++runs; }));
    f.cron.Start();
    ASSERT_TRUE(f.sleeper->WaitIdle());
    ASSERT_TRUE(f.sleeper->Step(30min));
    f.clock->StepWall(step);
    ASSERT_TRUE(f.sleeper->Step(29min));
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(f.sleeper->Step(1min));
    EXPECT_EQ(runs, 1);
  }
}

// Stop cancels the context the jobs run under: a job stuck on it ends.
TEST(CronTest, StopCancelsTheContextOfAStuckJob) {
  Fixture f;
  std::atomic<bool> entered{false}, sawCancel{false};
  ASSERT_TRUE(f.cron.AddFunc("@every 1s", [&](const lib::Context& ctx) {
    entered = true;
    // As a statement waits on its connection: only the context ends it.
    sawCancel = ctx.WaitFor(1h);
  }));
  f.cron.Start();
  ASSERT_TRUE(f.sleeper->WaitIdle());
  f.sleeper->Advance(1s);
  while (!entered) std::this_thread::yield();
  // The job holds the loop's thread for up to an hour, so Stop can return early only because its
  // cancel comes before the join.
  f.cron.Stop();
  EXPECT_TRUE(sawCancel);
}

// Unix seconds of a UTC civil time.
std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{sec};
}

// Wanted times are in UTC, Berlin being one hour ahead in winter and two in summer: 02:00 local is
// 00:00 UTC on 2 June and 01:00 UTC on 28 October. The search is strictly after its start, so
// "10-40/10" from 10:40 gives 11:10. 3 May 2024 is a Friday, so the weekday case lands on Monday
// the 6th.
TEST(CronScheduleTest, NextMatchingTime) {
  auto berlin = lib::timezone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  const auto& utc = *lib::timezone::UTC();
  struct Case {
    const char* name;
    std::string spec;
    const lib::timezone::Zone* zone;
    std::chrono::system_clock::time_point from;
    std::optional<std::chrono::system_clock::time_point> want;
  } cases[] = {
      {"every second", "* * * * * *", &utc, Utc(2024, 5, 1, 10, 0, 0), Utc(2024, 5, 1, 10, 0, 1)},
      {"every second crosses the year", "* * * * * *", &utc, Utc(2024, 12, 31, 23, 59, 59), Utc(2025, 1, 1, 0, 0, 0)},
      {"daily 02:00 local in summer", "0 0 2 * * *", berlin->get(), Utc(2024, 6, 1, 12, 0, 0),
       Utc(2024, 6, 2, 0, 0, 0)},
      // 02:00 does not exist on the day clocks go forward: the run is at 03:00 local.
      {"daily 02:00 on the change forward", "0 0 2 * * *", berlin->get(), Utc(2024, 3, 30, 12, 0, 0),
       Utc(2024, 3, 31, 1, 0, 0)},
      {"daily 02:00 after the change forward", "0 0 2 * * *", berlin->get(), Utc(2024, 3, 31, 1, 0, 0),
       Utc(2024, 4, 1, 0, 0, 0)},
      // 02:00 comes twice on the day clocks go back: the first one runs, the second does not.
      {"daily 02:00 on the change back", "0 0 2 * * *", berlin->get(), Utc(2024, 10, 26, 12, 0, 0),
       Utc(2024, 10, 27, 0, 0, 0)},
      {"daily 02:00 after the first pass", "0 0 2 * * *", berlin->get(), Utc(2024, 10, 27, 0, 0, 0),
       Utc(2024, 10, 28, 1, 0, 0)},
      {"step of minutes", "0 */15 * * * *", &utc, Utc(2024, 5, 1, 10, 7, 0), Utc(2024, 5, 1, 10, 15, 0)},
      {"start with a step", "5/20 * * * * *", &utc, Utc(2024, 5, 1, 10, 0, 6), Utc(2024, 5, 1, 10, 0, 25)},
      {"range with a step", "0 10-40/10 * * * *", &utc, Utc(2024, 5, 1, 10, 40, 0), Utc(2024, 5, 1, 11, 10, 0)},
      {"weekdays skip the weekend", "0 0 9 * * 1-5", &utc, Utc(2024, 5, 3, 10, 0, 0), Utc(2024, 5, 6, 9, 0, 0)},
      {"list of days", "0 0 0 1,15 * *", &utc, Utc(2024, 5, 2, 0, 0, 0), Utc(2024, 5, 15, 0, 0, 0)},
      {"list of months", "0 0 0 1 3,9 *", &utc, Utc(2024, 3, 1, 0, 0, 0), Utc(2024, 9, 1, 0, 0, 0)},
      // Both day fields restricted: the 13th or a Friday, whichever comes first.
      {"day of month or of week", "0 0 0 13 * 5", &utc, Utc(2024, 9, 1, 0, 0, 0), Utc(2024, 9, 6, 0, 0, 0)},
      {"a date that never comes", "0 0 0 31 2 *", &utc, Utc(2024, 1, 1, 0, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Schedule::Parse(c.spec);
    ASSERT_TRUE(s) << s.error().Text();
    auto got = s->Next(c.from, *c.zone);
    // Ends the test on a mismatch, so both optionals hold a value where they are read below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*got - *c.want).count(), 0);
    }
  }
}

// Each text goes through both ways in. "@daily" fails in Parse as a single field and in AddFunc as
// an unknown interval form, since the leading "@" picks the parser there. Others sit one past a
// range or leave a part empty, as "-1" does before its dash.
TEST(CronScheduleTest, RefusedSpecs) {
  Cron cron;
  for (const char* spec :
       {"", "* * * * *", "* * * * * * *", "60 * * * * *", "* 60 * * * *", "* * 24 * * *", "* * * 0 * *",
        "* * * 32 * *", "* * * * 0 *", "* * * * 13 *", "* * * * * 7", "*/0 * * * * *", "5-3 * * * * *",
        "a * * * * *", "1,,2 * * * * *", "1- * * * * *", "-1 * * * * *", "*/ * * * * *", "@daily"}) {
    SCOPED_TRACE(spec);
    EXPECT_FALSE(Schedule::Parse(spec));
    EXPECT_FALSE(cron.AddFunc(spec, [](const lib::Context&) {}));
  }
}

TEST(CronTest, ASixFieldEntryRunsAtItsWallClockTimeInTheZone) {
  auto berlin = lib::timezone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // 23:00 UTC on the eve of the change forward: 00:00 local.
  auto clock = std::make_shared<testing_support::FakeClock>(Utc(2024, 3, 30, 23, 0, 0));
  auto sleeper = std::make_shared<testing_support::ManualSleeper>(clock);
  Cron cron{Options{clock, sleeper, nullptr, *berlin}};
  std::atomic<int> daily{0}, every{0};
  ASSERT_TRUE(cron.AddFunc("0 0 2 * * *", [&](const lib::Context&) { ++daily; }));
  ASSERT_TRUE(cron.AddFunc("@every 1h", [&](const lib::Context&) { ++every; }));
  cron.Start();
  ASSERT_TRUE(sleeper->WaitIdle());
  // 02:00 local is skipped that night; the run comes at 03:00 local (01:00 UTC).
  ASSERT_TRUE(sleeper->Step(2h - 1s));
  EXPECT_EQ(daily, 0);
  EXPECT_EQ(every, 1);
  // One more second reaches 01:00 UTC, where both entries are due in the same round.
  ASSERT_TRUE(sleeper->Step(1s));
  EXPECT_EQ(daily, 1);
  EXPECT_EQ(every, 2);
  // The next one is 02:00 summer time, 24 - 1 hours later.
  ASSERT_TRUE(sleeper->Step(23h - 1s));
  EXPECT_EQ(daily, 1);
  ASSERT_TRUE(sleeper->Step(1s));
  EXPECT_EQ(daily, 2);
  cron.Stop();
}

}  // namespace cron_test
}  // namespace lib::cron
