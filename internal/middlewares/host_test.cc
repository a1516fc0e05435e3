/*
 * Drives the refresh thread through fake hosts, sleepers and a fake clock, so ten-minute ticks
 * pass without real waiting. The sleeper advances the clock that the middleware reads, the
 * middleware works out its next sleep from it, and the host fake counts, fails or prolongs the
 * refresh. The thread runs beside the test body, so the tests wait on atomic values or on a log
 * line before they check results. The sleeper and the middleware of a test must share one clock.
 */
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

// Every read answers nothing; the fakes below script the refresh.
struct StubHost : service::host_service::HostService {
  using R = lib::Result<std::string>;
  R GetAnonymousDeviceId(const lib::Context&) override { return ""; }
  R GetDeviceId(const lib::Context&) override { return ""; }
  R GetDeviceIp(const lib::Context&) override { return ""; }
  R GetDeviceType(const lib::Context&) override { return ""; }
  std::string GetHardWareSerialNo(const lib::Context&) override { return ""; }
  R GetHostname(const lib::Context&) override { return ""; }
  R GetMacIdentifier(const lib::Context&) override { return ""; }
  R GetPublicIp(const lib::Context&) override { return ""; }
  R GetSemverVersion(const lib::Context&) override { return ""; }
  R GetTimezone(const lib::Context&) override { return ""; }
  R GetDorvikMac(const lib::Context&) override { return ""; }
  bool IsConnectToInternet() override { return false; }
  lib::Result<bool> IsGatewayConsole(const lib::Context&) override { return false; }
  void SetOnHostInfoChanged(service::host_service::OnHostInfoChanged) override {}
};

struct CountingHost final : StubHost {
  std::atomic<int> refreshes{0};
  lib::Error RefreshWithRetry(const lib::Context&, const std::string& reason) override {
    EXPECT_EQ(reason, "timer");
    // Only the second refresh fails, so the third proves that the loop goes on after an error.
    return ++refreshes == 2 ? lib::NewError("platform down") : lib::Error();
  }
};

// Sleeps on a fake clock, but stops handing out ticks after a few.
struct FewTicks final : lib::Sleeper {
  std::shared_ptr<testing_support::FakeClock> clock;
  std::atomic<int> left{3};
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    // With left at 3, three sleeps return at once after moving the clock, and the fourth falls
    // through to the wait below.
    if (left-- > 0) {
      clock->Advance(d);
      return !ctx.Done();
    }
    // Blocks until Shutdown cancels ctx, so no fourth refresh can slip in; the 30 seconds only
    // bound a test that would otherwise hang.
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
  // The thread writes asked under this lock; the test reads it without one, after its block has
  // destroyed the middleware and joined the thread.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> asked;
  bool Sleep(const lib::Context&, std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(d);
    // asked already holds the current sleep, so with three scripted delays the fourth call is
    // recorded and then reports the stop.
    if (asked.size() > late.size()) return false;
    clock->Advance(d + late[asked.size() - 1]);
    return true;
  }
};

struct SlowHost final : StubHost {
  std::shared_ptr<testing_support::FakeClock> clock;
  std::atomic<int> refreshes{0};
  lib::Error RefreshWithRetry(const lib::Context&, const std::string&) override {
    ++refreshes;
    // Makes the refresh itself take time, so the next sleep must come out as 7 minutes and not 10.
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
    // No Shutdown is called before the wait for the log line: the sleeper's false result alone
    // ends the loop.
    auto m = NewHostMiddleware(host, sleeper, clock);
    EXPECT_FALSE(m->Run(lib::Context()));
    while (!logs.Has("HostMiddleware stopped")) std::this_thread::yield();
  }
  // Refresh at 10 (3 minutes long): the next tick at 20 is 7 minutes away;
  // it comes at 35, too late; the one at 40 is 5 minutes on; then 50.
  EXPECT_EQ(sleeper->asked, (std::vector<std::chrono::nanoseconds>{minutes(10), minutes(7), minutes(5), minutes(7)}));
  // The sleeps end at minutes 10, 35 and 40; the one at 35 gives no refresh, which leaves two.
  EXPECT_EQ(host->refreshes, 2);
}

// A refresh that would wait through its retries until its context ends.
struct RetryingHost final : StubHost {
  std::atomic<bool> began{false};
  lib::Error RefreshWithRetry(const lib::Context& ctx, const std::string&) override {
    began = true;
    ctx.WaitFor(std::chrono::seconds(30));
    return ctx.Err();
  }
};

TEST(HostMiddlewareTest, ShutdownEndsARefreshUnderWay) {
  testing_support::LogCapture logs;
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto host = std::make_shared<RetryingHost>();
  auto started = std::chrono::steady_clock::now();
  {
    auto m = NewHostMiddleware(host, std::make_shared<testing_support::FakeSleeper>(clock), clock);
    EXPECT_FALSE(m->Run(lib::Context()));
    while (!host->began) std::this_thread::yield();
    EXPECT_FALSE(m->Shutdown(lib::Context()));
  }  // joins the thread
  // The fake refresh would wait 30 real seconds, so staying below 10 shows that Shutdown cancelled
  // its context.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(logs.Has("HostMiddleware stopped"));
}

}  // namespace
}  // namespace middlewares
