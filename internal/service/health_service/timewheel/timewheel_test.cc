#include "internal/service/health_service/timewheel/timewheel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/watchdog.h"

namespace service::health_service::timewheel {
namespace {

using namespace std::chrono_literals;

struct Wheel {
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::FakeTimers> timers = std::make_shared<testing_support::FakeTimers>(clock);
  Options Opts() { return Options{clock, timers}; }
  // Rotates the wheel n times, one bucket duration each.
  void Rotate(const Config& c, int n) {
    for (int i = 0; i < n; ++i) timers->Advance(c.BucketDuration);
  }
};

MetricPoint Point(const std::string& name, types::TimePoint at, std::string status = "healthy") {
  return MetricPoint{at, name, nullptr, std::move(status)};
}

std::vector<std::string> Names(const std::vector<MetricPoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(p.CheckName);
  return out;
}

TEST(TimewheelTest, SpanPicksTheWheel) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* want;
  } cases[] = {{1s, "5m"}, {5min, "5m"}, {5min + 1ns, "1h"}, {1h, "1h"}, {1h + 1ns, "24h"}, {2h, "24h"}};
  for (const auto& c : cases) EXPECT_EQ(ResolutionFor(c.span), c.want) << c.span.count();
}

TEST(TimewheelTest, CutOffIsExclusive) {
  Wheel w;
  auto wheel = NewTimewheel(Last5MinutesConfig, w.Opts());
  const auto now = w.clock->Now();
  wheel->Add(Point("at", now - 1min));
  wheel->Add(Point("after", now - 1min + 1ns));
  EXPECT_EQ(Names(wheel->GetRange(1min)), (std::vector<std::string>{"after"}));
  // A zero or negative span reaches nothing stamped up to now.
  EXPECT_TRUE(wheel->GetRange(0ns).empty());
  EXPECT_TRUE(wheel->GetRange(-5min).empty());
}

// Newest bucket first, the points of one bucket in the order they came.
TEST(TimewheelTest, OrderAndBucketReach) {
  Wheel w;
  auto wheel = NewTimewheel(Last24HoursConfig, w.Opts());
  wheel->Start();
  const auto future = w.clock->Now() + 48h;  // never cut off: only the reach limits
  // One point per bucket over 30 buckets, named by its bucket.
  for (int i = 0; i < 30; ++i) {
    wheel->Add(Point("b" + std::to_string(i), future));
    w.Rotate(Last24HoursConfig, 1);
  }
  wheel->Add(Point("n1", future));
  wheel->Add(Point("n2", future));
  auto got = Names(wheel->GetRange(2h));
  // 2 h over 300 s buckets: 24 + 1 buckets, the current one first.
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got[0], "n1");
  EXPECT_EQ(got[1], "n2");
  EXPECT_EQ(got[2], "b29");
  EXPECT_EQ(got.back(), "b6");
  wheel->Stop();
}

TEST(TimewheelTest, RotationEmptiesTheReusedBucket) {
  Wheel w;
  auto wheel = NewTimewheel(Last5MinutesConfig, w.Opts());
  wheel->Start();
  wheel->Add(Point("old", w.clock->Now() + 1h));
  w.Rotate(Last5MinutesConfig, 59);
  EXPECT_EQ(wheel->TotalPointCount(), 1);
  EXPECT_EQ(wheel->CurrentBucketCount(), 0);
  w.Rotate(Last5MinutesConfig, 1);  // back at the first bucket
  EXPECT_EQ(wheel->TotalPointCount(), 0);
  EXPECT_TRUE(wheel->GetRange(5min).empty());
  // Stopped: no more rotation, and no timer left behind.
  wheel->Add(Point("kept", w.clock->Now() + 1h));
  wheel->Stop();
  w.Rotate(Last5MinutesConfig, 60);
  EXPECT_EQ(wheel->TotalPointCount(), 1);
  EXPECT_TRUE(w.timers->Delays().empty());
}

TEST(TimewheelTest, LatestPerCheckFromTheLastTwoBuckets) {
  Wheel w;
  auto wheel = NewTimewheel(Last5MinutesConfig, w.Opts());
  wheel->Start();
  const auto t = w.clock->Now();
  wheel->Add(Point("gone", t));
  w.Rotate(Last5MinutesConfig, 1);
  wheel->Add(Point("db", t + 2s, "degraded"));
  wheel->Add(Point("db", t + 1s, "unhealthy"));  // older: does not replace
  w.Rotate(Last5MinutesConfig, 1);
  wheel->Add(Point("sys", t + 3s));
  auto latest = wheel->GetLatest();
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest["db"].Status, "degraded");
  EXPECT_TRUE(latest.count("sys"));
  wheel->Stop();
}

// Real timers on millisecond buckets: rotation beside writers and readers,
// and nothing rotates once Stop has returned.
TEST(TimewheelTest, RealRotationBesideWritersAndStop) {
  testing_support::Watchdog dog("TimewheelTest.RealRotationBesideWritersAndStop", std::chrono::seconds(30));
  auto wheel = NewTimewheel(Config{1ms, 4});
  wheel->Start();
  const auto future = std::chrono::system_clock::now() + 1h;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!done) wheel->Add(Point("w" + std::to_string(t), future));
    });
  threads.emplace_back([&] {
    while (!done) {
      (void)wheel->GetRange(1h);
      (void)wheel->GetLatest();
      (void)wheel->TotalPointCount();
    }
  });
  std::this_thread::sleep_for(30ms);
  done = true;
  for (auto& t : threads) t.join();
  // Rotation empties the buckets it comes round to.
  bool emptied = false;
  for (int i = 0; i < 2000 && !emptied; ++i) {
    emptied = wheel->TotalPointCount() == 0;
    if (!emptied) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(emptied);
  wheel->Stop();
  wheel->Add(Point("kept", future));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(wheel->TotalPointCount(), 1);
}

TEST(TimewheelTest, ManagerFilesEveryPointInEveryWheel) {
  Wheel w;
  TimewheelManager m(w.Opts());
  m.Start();
  m.Add(Point("db", w.clock->Now()));
  auto stats = m.GetStats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats["5m"].BucketCount, 60);
  EXPECT_EQ(stats["24h"].BucketDuration, 300s);
  for (const auto& [name, s] : stats) EXPECT_EQ(s.TotalPoints, 1) << name;
  EXPECT_EQ(m.GetRangeWithResolution(1h, "bogus").size(), 1u);
  EXPECT_EQ(m.GetLatest().size(), 1u);
  m.Stop();
}

}  // namespace
}  // namespace service::health_service::timewheel
