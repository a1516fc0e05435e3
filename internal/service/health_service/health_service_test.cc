/*
 * Tests the service through its public interface with fake checkers, a fake clock and a
 * hand-driven schedule. Fixture wires these together; a test adds checkers, starts the service,
 * steps the sleeper where it needs further collections and then reads health, history or the
 * captured log. Checks run on the executor's threads, so the tests poll with a limit before they
 * compare. A lib::Error that tests false means success.
 */
#include "internal/service/health_service/health_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/log_capture.h"
#include "testing/manual_sleeper.h"
#include "testing/watchdog.h"

namespace service::health_service {
namespace {

using namespace std::chrono_literals;
using types::HealthCheckResult;

// A checker that answers a fixed status, or fails, or waits until released
// (or until its context ends).
class FakeChecker final : public types::HealthChecker {
 public:
  FakeChecker(std::string name, std::string status) : name_(std::move(name)), status_(std::move(status)) {}
  lib::Result<HealthCheckResult> Check(const lib::Context& ctx) override {
    ++calls;
    // Taking mu_ before notifying closes the gap between the waiter's test of ctx.Done() and its
    // sleep; without the lock a cancel in that gap would go unnoticed and the check would hang.
    auto reg = ctx.OnCancel([this]() noexcept {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
      --waiting_;
      if (ctx.Done()) sawDone = true;
    }
    if (!failure.empty()) return lib::Fail(lib::NewError(failure));
    HealthCheckResult r;
    r.Name = name_;
    r.Type = "test";
    r.Status = status_;
    // The real time is used here, whereas the result that the service makes up for a failed check
    // carries the fixture's fake time.
    r.Timestamp = std::chrono::system_clock::now();
    r.Duration = 2ms;
    auto m = lib::records::JsonValue::MakeObject();
    m.Set("k", lib::records::JsonValue::Int(1));
    r.Metrics = std::make_shared<const lib::records::JsonValue>(std::move(m));
    return r;
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "test"; }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Gives up after 10 s. With Hold set, true means that a check is blocked in its wait, whereas
  // calls already rises on entry.
  bool WaitInCheck() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }

  std::string failure;
  std::atomic<int> calls{0};
  std::atomic<bool> sawDone{false};

 private:
  std::string name_, status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0;
};

// One fake clock serves the service, the sleeper and the wheels, so that they agree on the time.
// It is declared before sleeper because sleeper's initializer uses it.
struct Fixture {
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::ManualSleeper> sleeper = std::make_shared<testing_support::ManualSleeper>(clock);
  HealthCheckerServicePtr service;
  explicit Fixture(std::string spec = "@every 60s") {
    HealthServiceOptions o;
    o.collectionSpec = std::move(spec);
    o.clock = clock;
    o.sleeper = sleeper;
    o.wheels.clock = clock;
    o.wheels.timers = std::make_shared<testing_support::FakeTimers>();
    service = NewHealthCheckerService(std::move(o));
  }
  std::shared_ptr<FakeChecker> Add(std::string name, std::string status, std::string failure = "") {
    auto c = std::make_shared<FakeChecker>(std::move(name), std::move(status));
    c->failure = std::move(failure);
    EXPECT_FALSE(service->RegisterChecker(c));
    return c;
  }
  // Waits until n results are stored.
  bool WaitResults(int64_t n) {
    // At most 2000 waits of 5 ms, about 10 s. The service keeps one newest result per checker, so
    // this can only await first results: with two checkers the count stays at 2 however many
    // collections follow.
    for (int i = 0; i < 2000; ++i) {
      if (service->GetCurrentHealth(lib::Context(), {})->Summary.TotalChecks >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static bool WaitCalls(const FakeChecker& c, int n) {
    // Calls are counted on entry, so success means that the n-th check began, not that its result
    // is filed.
    for (int i = 0; i < 2000 && c.calls < n; ++i) std::this_thread::sleep_for(5ms);
    return c.calls >= n;
  }
};

TEST(HealthServiceTest, Aggregation) {
  struct Check {
    const char* name;
    const char* status;
    const char* failure;
  };
  struct Case {
    const char* what;
    std::vector<Check> checks;
    std::vector<std::string> ask;
    const char* overall;
    types::HealthSummary summary;
  } cases[] = {
      {"none", {}, {}, "healthy", {0, 0, 0, 0, 0}},
      {"degraded then unhealthy", {{"a", "degraded", ""}, {"b", "unhealthy", ""}}, {}, "unhealthy", {2, 0, 1, 1, 0}},
      {"unhealthy then degraded", {{"a", "unhealthy", ""}, {"b", "degraded", ""}}, {}, "unhealthy", {2, 0, 1, 1, 0}},
      {"unknown beside healthy", {{"a", "unknown", ""}, {"b", "healthy", ""}}, {}, "healthy", {2, 1, 0, 0, 1}},
      {"all unknown", {{"a", "unknown", ""}, {"b", "healthy", "boom"}}, {}, "unknown", {2, 0, 0, 0, 2}},
      {"a name without result", {{"a", "healthy", ""}, {"b", "degraded", ""}}, {"a", "zzz"}, "healthy", {1, 1, 0, 0, 0}},
      {"only unknown names", {{"a", "unhealthy", ""}}, {"zzz"}, "healthy", {0, 0, 0, 0, 0}},
  };
  // Results are aggregated in name order, a before b, so the two rows with degraded and unhealthy
  // cover both orders. In "all unknown" b would be healthy but fails with "boom", which turns it
  // into unknown.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    for (const auto& c : k.checks) f.Add(c.name, c.status, c.failure);
    ASSERT_FALSE(f.service->Start());
    ASSERT_TRUE(f.WaitResults(static_cast<int64_t>(k.checks.size())));
    auto h = f.service->GetCurrentHealth(lib::Context(), k.ask);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->OverallStatus, k.overall);
    EXPECT_EQ(h->Summary, k.summary);
    EXPECT_EQ(static_cast<int64_t>(h->Checks.size()), k.summary.TotalChecks);
    EXPECT_EQ(h->Timestamp, f.clock->Now());
    EXPECT_FALSE(f.service->Stop());
  }
}

TEST(HealthServiceTest, FailingCheckerIsUnknownWithItsError) {
  testing_support::LogCapture logs;
  Fixture f;
  f.Add("db", "healthy", "connection refused");
  f.Add("sys", "degraded");
  ASSERT_FALSE(f.service->Start());
  // The service logs a failure before it files the result, so once both results are there the log
  // line is too.
  ASSERT_TRUE(f.WaitResults(2));
  auto h = f.service->GetCurrentHealth(lib::Context(), {});
  const HealthCheckResult& db = h->Checks.at("db");
  EXPECT_EQ(db.Status, "unknown");
  EXPECT_EQ(db.Type, "test");
  EXPECT_EQ(db.Message, "connection refused");
  // The made-up result sets just name, type, status, message and time, so metrics and duration
  // keep their defaults.
  EXPECT_FALSE(db.Metrics);
  EXPECT_EQ(db.Duration, 0ns);
  EXPECT_EQ(db.Timestamp, f.clock->Now());
  EXPECT_EQ(h->Checks.at("sys").Status, "degraded");
  EXPECT_EQ(h->OverallStatus, "degraded");
  EXPECT_TRUE(logs.Has("Health check db failed: connection refused"));
  EXPECT_FALSE(f.service->Stop());
}

TEST(HealthServiceTest, HistoryByCheckerInFilingOrder) {
  Fixture f;
  f.Add("db", "healthy");
  f.Add("sys", "degraded");
  // Before the first collection: nothing.
  auto empty = f.service->GetHealthHistory(lib::Context(), 5min, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Series.empty());
  ASSERT_FALSE(f.service->Start());
  ASSERT_TRUE(f.WaitResults(2));
  ASSERT_TRUE(f.sleeper->WaitIdle());
  // The next collection, a minute later, files a second point per checker.
  ASSERT_TRUE(f.sleeper->Step(60s));
  // The loop ends without a failure even if the points do not come; the size check on sys below
  // then reports it. Indexing Series may add empty entries, but only to this turn's own result.
  for (int i = 0; i < 2000; ++i) {
    auto h = f.service->GetHealthHistory(lib::Context(), 24h, {});
    if (h->Series["db"].size() == 2 && h->Series["sys"].size() == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  auto h = f.service->GetHealthHistory(lib::Context(), 24h, {"sys", "nope"});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Series.size(), 1u);
  const auto& sys = h->Series.at("sys");
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_LE(sys[0].Timestamp, sys[1].Timestamp);
  EXPECT_EQ(sys[0].Status, "degraded");
  ASSERT_TRUE(sys[0].Metrics);
  EXPECT_EQ(sys[0].Metrics->Dump(), R"({"k":1})");
  EXPECT_EQ(h->EndTime, f.clock->Now());
  EXPECT_EQ(h->EndTime - h->StartTime, 24h);
  EXPECT_EQ(h->Interval, 10s);
  EXPECT_FALSE(f.service->Stop());
}

TEST(HealthServiceTest, StartOnceStopOnce) {
  testing_support::LogCapture logs;
  Fixture f;
  auto c = f.Add("db", "healthy");
  EXPECT_FALSE(f.service->Stop());  // not running: nothing
  ASSERT_FALSE(f.service->Start());
  ASSERT_FALSE(f.service->Start());  // running: no second job, no second collection
  ASSERT_TRUE(Fixture::WaitCalls(*c, 1));
  ASSERT_TRUE(f.WaitResults(1));
  ASSERT_TRUE(f.sleeper->WaitIdle());
  // 59 s is one second short of the schedule, so the count must still be 1; a collection begun by
  // the second Start could have made it 2. The next step completes the 60 s.
  ASSERT_TRUE(f.sleeper->Step(59s));
  EXPECT_EQ(c->calls, 1);
  ASSERT_TRUE(f.sleeper->Step(1s));
  ASSERT_TRUE(Fixture::WaitCalls(*c, 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->calls, 2);
  EXPECT_EQ(logs.Count("Health checker service started with schedule: @every 60s"), 1u);
  EXPECT_FALSE(f.service->Stop());
  EXPECT_FALSE(f.service->Stop());
  EXPECT_EQ(logs.Count("Health checker service stopped"), 1u);
  // Stopped is final.
  EXPECT_EQ(f.service->Start().Text(), "health service stopped");
}

TEST(HealthServiceTest, HangingCollectionMakesTheNextOneSkip) {
  testing_support::Watchdog dog("HealthServiceTest.HangingCollectionMakesTheNextOneSkip", 60s);
  testing_support::LogCapture logs;
  Fixture f;
  auto stuck = f.Add("stuck", "healthy");
  auto quick = f.Add("quick", "healthy");
  stuck->Hold();
  ASSERT_FALSE(f.service->Start());
  ASSERT_TRUE(stuck->WaitInCheck());
  ASSERT_TRUE(f.WaitResults(1));  // the quick one's result is filed meanwhile
  ASSERT_TRUE(f.sleeper->WaitIdle());
  ASSERT_TRUE(f.sleeper->Step(60s));
  for (int i = 0; i < 2000 && !logs.Has("Health collection skipped"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.Has("Health collection skipped: the previous one is still running"));
  EXPECT_EQ(stuck->calls, 1);
  EXPECT_EQ(quick->calls, 1);
  // A collection is due each minute; one that finds the last still ending is
  // skipped, so the clock moves on until the next one has called the checker.
  auto stepUntilCalled = [&](int n) {
    // n is the total number of calls, the first collection's included. Each step gets up to 40
    // waits of 5 ms, 200 ms in all, before the clock moves another minute.
    for (int i = 0; i < 50 && stuck->calls < n; ++i) {
      if (!f.sleeper->WaitIdle() || !f.sleeper->Step(60s)) return false;
      for (int j = 0; j < 40 && stuck->calls < n; ++j) std::this_thread::sleep_for(5ms);
    }
    return stuck->calls >= n;
  };
  // The stuck checker's points: a collection has filed all it will once both are there.
  auto points = [&]() { return f.service->GetHealthHistory(lib::Context(), 24h, {"stuck"})->Series["stuck"].size(); };
  stuck->Release();
  ASSERT_TRUE(f.WaitResults(2));
  ASSERT_TRUE(stepUntilCalled(2));
  ASSERT_TRUE(Fixture::WaitCalls(*quick, 2));
  // A point is filed after its check has ended, so two points show that the second check is past
  // its wait and that the Hold below catches the third one.
  for (int i = 0; i < 2000 && points() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(points(), 2u);
  // Stop ends the context of a check under way.
  stuck->Hold();
  ASSERT_TRUE(stepUntilCalled(3));
  // calls rises before the check waits, so reaching 3 is not enough: the check must be waiting
  // before Stop for the test to prove that the cancel wakes it.
  ASSERT_TRUE(stuck->WaitInCheck());
  EXPECT_FALSE(f.service->Stop());
  // Stop returns without waiting for the check, hence the polling. No Release follows, because the
  // ended context already lets the check return and the executor finish.
  for (int i = 0; i < 2000 && !stuck->sawDone; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stuck->sawDone);
}

TEST(HealthServiceTest, RegistrationAndScheduleErrors) {
  Fixture f("@bogus");
  f.Add("db", "healthy");
  auto again = std::make_shared<FakeChecker>("db", "healthy");
  EXPECT_EQ(f.service->RegisterChecker(again).Text(), "checker db already registered");
  EXPECT_EQ(f.service->UnregisterChecker("nope").Text(), "checker nope not found");
  lib::Error err = f.service->Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to schedule health collection: ")) << err.Text();
  // Not running: a stop does nothing and the service may be started again.
  EXPECT_FALSE(f.service->Stop());
  // This error comes from the schedule again: Stop found nothing running, so it did not mark the
  // service as stopped.
  EXPECT_TRUE(f.service->Start());
  EXPECT_FALSE(f.service->UnregisterChecker("db"));
  // The wheels are made together with the service, so their statistics are there although it never
  // ran.
  EXPECT_EQ(f.service->GetTimewheelStats().size(), 3u);
}

}  // namespace
}  // namespace service::health_service
