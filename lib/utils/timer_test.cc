#include "lib/utils/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace lib::utils {
namespace timer_test {

using namespace std::chrono_literals;

// Counts runs and lets a test wait for a number of them.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return n >= want; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu);
    return n;
  }
};

TEST(TimersTest, FiresOnceAndAFaultIsLoggedOnly) {
  testing_support::LogCapture logs;
  auto timers = NewTimers();
  Runs runs;
  auto t = timers->AfterFunc("timer-test", 1ms, [&] {
    runs.Add();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_FALSE(t->Stop()) << "it already ran";
  // The fault line is written after the work threw: wait for it.
  for (int i = 0; i < 500 && !logs.Has("boom"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logs.Has("boom"));
  EXPECT_EQ(runs.Count(), 1);
}

TEST(TimersTest, StoppedTimersNeverRun) {
  auto timers = NewTimers();
  Runs runs;
  auto t = timers->AfterFunc("timer-test", 1h, [&] { runs.Add(); });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop()) << "a second stop changes nothing";

  auto pending = timers->AfterFunc("timer-test", 1h, [&] { runs.Add(); });
  timers->StopAll();
  EXPECT_FALSE(pending->Stop()) << "StopAll stopped it";
  // After StopAll nothing starts, not even without delay.
  auto late = timers->AfterFunc("timer-test", 0ms, [&] { runs.Add(); });
  EXPECT_FALSE(late->Stop());
  // A timer that would have fired by now shows that nothing ran.
  Runs other;
  auto probe = NewTimers()->AfterFunc("timer-test", 1ms, [&] { other.Add(); });
  ASSERT_TRUE(other.WaitFor(1));
  EXPECT_EQ(runs.Count(), 0);
}

// Stops race the wake-ups: every timer either runs or reports its stop, never both.
TEST(TimersTest, StopRacingTheWakeUpDecidesOnce) {
  testing_support::Watchdog dog("TimersTest.StopRacingTheWakeUpDecidesOnce", 20s);
  auto timers = NewTimers();
  Runs runs;
  constexpr int kTimers = 64;
  std::vector<TimerPtr> all;
  for (int i = 0; i < kTimers; ++i) all.push_back(timers->AfterFunc("timer-test", 0ms, [&] { runs.Add(); }));
  int stopped = 0;
  for (auto& t : all) stopped += t->Stop() ? 1 : 0;
  ASSERT_TRUE(runs.WaitFor(kTimers - stopped));
  // Give a wrongly running stopped timer the chance to show itself.
  auto last = timers->AfterFunc("timer-test", 1ms, [&] { runs.Add(); });
  ASSERT_TRUE(runs.WaitFor(kTimers - stopped + 1));
  EXPECT_EQ(runs.Count(), kTimers - stopped + 1);
}

}  // namespace timer_test
}  // namespace lib::utils
