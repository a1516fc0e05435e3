#include "lib/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testing/log_capture.h"
#include "testing/manual_sleeper.h"

namespace lib::cron {
namespace cron_test {

using namespace std::chrono_literals;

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
  ASSERT_TRUE(f.sleeper->WaitIdle());
  ASSERT_TRUE(f.sleeper->Step(14min));
  EXPECT_EQ(quarter, 0);
  ASSERT_TRUE(f.sleeper->Step(1min));
  EXPECT_EQ(quarter, 1);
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
  ASSERT_TRUE(f.sleeper->Step(59min));
  EXPECT_EQ(hourly, 2);
  ASSERT_TRUE(f.sleeper->Step(1min));
  EXPECT_EQ(hourly, 3);
}

TEST(CronTest, AThrowingJobIsLoggedAndTheScheduleGoesOn) {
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
  f.cron.Stop();
  EXPECT_TRUE(sawCancel);
}

}  // namespace cron_test
}  // namespace lib::cron
