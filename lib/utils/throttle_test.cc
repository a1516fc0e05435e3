/*
 * Drives the throttle with a hand-moved clock, so hours pass at once while the worker thread is
 * real. Promises hold a job inside its run or report that it was entered. WaitIdle separates the
 * triggers, because one that meets a running job is refused whatever the clock says.
 */
#include "lib/utils/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/fake_clock.h"

namespace lib::utils {
namespace throttle_test {

using namespace std::chrono_literals;

TEST(CallThrottle, RunsOncePerPeriodCountedFromTheLastStartAndDropsTheRest) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  std::atomic<int> runs{0};
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  // Only the worker touches this once it runs, so it needs no atomic; the first run blocks and
  // later ones return at once.
  bool first = true;
  CallThrottle t("throttle_test", 24h, [&] {
    ++runs;
    if (first) {
      first = false;
      entered.set_value();
      releasedF.wait();
    }
  }, clock);

  ASSERT_TRUE(t.Trigger());
  entered.get_future().wait();
  // While the job runs, and with no time passed: dropped, not queued.
  EXPECT_FALSE(t.Trigger());
  clock->Advance(25h);
  EXPECT_FALSE(t.Trigger()) << "a trigger during the run is dropped even after the period";
  release.set_value();
  t.WaitIdle();
  EXPECT_EQ(runs, 1);

  // The period counts from the start above: 25 h later a trigger runs.
  EXPECT_TRUE(t.Trigger());
  t.WaitIdle();
  // The second run started at 25 h: a trigger at 48 h is 23 h after it and refused, one at 50 h is
  // 25 h after it and runs.
  clock->Advance(23h);
  EXPECT_FALSE(t.Trigger());
  clock->Advance(2h);
  EXPECT_TRUE(t.Trigger());
  t.WaitIdle();
  EXPECT_EQ(runs, 3);

  t.Stop();
  clock->Advance(48h);
  EXPECT_FALSE(t.Trigger());
  t.WaitIdle();
  EXPECT_EQ(runs, 3);
}

TEST(CallThrottle, AThrowingJobLeavesTheWorkerRunning) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  std::atomic<int> runs{0};
  CallThrottle t("throttle_test", 1h, [&] {
    if (++runs == 1) throw std::runtime_error("boom");
  }, clock);
  ASSERT_TRUE(t.Trigger());
  t.WaitIdle();
  clock->Advance(2h);
  ASSERT_TRUE(t.Trigger());
  t.WaitIdle();
  EXPECT_EQ(runs, 2);
}

TEST(CallThrottle, StopWaitsForARunningJob) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  CallThrottle t("throttle_test", 1h, [&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }, clock);
  ASSERT_TRUE(t.Trigger());
  entered.get_future().wait();
  t.Stop();
  EXPECT_TRUE(finished) << "Stop returned while the job was still running";
}

TEST(CallThrottle, AJobMayStopItsOwnThrottle) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  std::promise<void> done;
  // The job needs the throttle's address, known only after construction. The worker calls the job
  // only after a trigger, so self is set by then.
  CallThrottle* self = nullptr;
  CallThrottle t("throttle_test", 1h, [&] {
    self->Stop();
    done.set_value();
  }, clock);
  self = &t;
  ASSERT_TRUE(t.Trigger());
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(t.Trigger());
}

}  // namespace throttle_test
}  // namespace lib::utils
