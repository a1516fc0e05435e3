#include "internal/middlewares/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace middlewares {
namespace {

struct CountingHost final : service::host_service::HostService {
  std::atomic<int> refreshes{0};
  lib::Error RefreshWithRetry(const lib::Context&, const std::string& reason) override {
    EXPECT_EQ(reason, "timer");
    return ++refreshes == 2 ? lib::NewError("platform down") : lib::Error();
  }
};

// Sleeps on a fake clock, but stops handing out ticks after a few.
struct FewTicks final : lib::Sleeper {
  std::shared_ptr<testing_support::FakeClock> clock;
  std::atomic<int> left{3};
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    if (left-- > 0) {
      clock->Advance(d);
      return !ctx.Done();
    }
    ctx.WaitFor(std::chrono::seconds(30));
    return false;
  }
};

TEST(HostMiddlewareTest, RefreshesOnEveryTickAndStops) {
  testing_support::LogCapture logs;
  auto host = std::make_shared<CountingHost>();
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto ticks = std::make_shared<FewTicks>();
  ticks->clock = clock;
  auto m = NewHostMiddleware(host, ticks, clock);
  EXPECT_FALSE(m->Run(lib::Context()));
  while (host->refreshes < 3) std::this_thread::yield();
  EXPECT_FALSE(m->Shutdown(lib::Context()));
  while (!logs.Has("HostMiddleware stopped")) std::this_thread::yield();
  EXPECT_TRUE(logs.Has("HostMiddleware refresh failed: platform down"));
  EXPECT_EQ(host->refreshes, 3);
}

// Each sleep advances the clock by what was asked plus a scripted delay;
// after the script the sleeper reports a stop.
struct ScriptedSleeper final : lib::Sleeper {
  std::shared_ptr<testing_support::FakeClock> clock;
  std::vector<std::chrono::nanoseconds> late;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> asked;
  bool Sleep(const lib::Context&, std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(d);
    if (asked.size() > late.size()) return false;
    clock->Advance(d + late[asked.size() - 1]);
    return true;
  }
};

struct SlowHost final : service::host_service::HostService {
  std::shared_ptr<testing_support::FakeClock> clock;
  std::atomic<int> refreshes{0};
  lib::Error RefreshWithRetry(const lib::Context&, const std::string&) override {
    ++refreshes;
    clock->Advance(std::chrono::minutes(3));
    return {};
  }
};

TEST(HostMiddlewareTest, TicksEveryTenMinutesAndSkipsALateTick) {
  using std::chrono::minutes;
  testing_support::LogCapture logs;
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto host = std::make_shared<SlowHost>();
  host->clock = clock;
  auto sleeper = std::make_shared<ScriptedSleeper>();
  sleeper->clock = clock;
  // On time; 15 minutes late (skipped); on time.
  sleeper->late = {minutes(0), minutes(15), minutes(0)};
  {
    auto m = NewHostMiddleware(host, sleeper, clock);
    EXPECT_FALSE(m->Run(lib::Context()));
    while (!logs.Has("HostMiddleware stopped")) std::this_thread::yield();
  }
  // Refresh at 10 (3 minutes long): the next tick at 20 is 7 minutes away;
  // it comes at 35, too late; the one at 40 is 5 minutes on; then 50.
  EXPECT_EQ(sleeper->asked, (std::vector<std::chrono::nanoseconds>{minutes(10), minutes(7), minutes(5), minutes(7)}));
  EXPECT_EQ(host->refreshes, 2);
}

struct FakeHealth final : service::health_service::HealthService {
  int starts = 0, stops = 0;
  lib::Error Start() override {
    ++starts;
    return {};
  }
  lib::Error Stop() override {
    ++stops;
    return lib::NewError("busy");
  }
};

TEST(HealthMiddlewareTest, StartsAndStopsTheChecker) {
  testing_support::LogCapture logs;
  auto h = std::make_shared<FakeHealth>();
  HealthMiddleware m(h);
  EXPECT_FALSE(m.Run(lib::Context()));
  EXPECT_EQ(m.Shutdown(lib::Context()).Text(), "busy");
  EXPECT_EQ(h->starts, 1);
  EXPECT_EQ(h->stops, 1);
  EXPECT_TRUE(logs.Has("Starting health checker service"));
  EXPECT_TRUE(logs.Has("Stopping health checker service"));
}

}  // namespace
}  // namespace middlewares
