/*
 * Tests the health controller through a REST front, with a fake service behind it that returns
 * prepared results and records what it was asked. A test fills the fake, sends a request and
 * compares the status and exact JSON body, or reads back the recorded window and names. Local and
 * forwarded requests are compared to show which fields are held back from remote callers. The
 * fake's mutex guards the recorded values, which the test reads after the answer has come.
 */
#include "internal/controller/http/health_controller.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/server/http/rest/test_front.h"
#include "testing/log_capture.h"

namespace controller::http {
namespace health_controller_test {

using namespace std::chrono_literals;
using server::http::rest::testfront::RestFront;
using server::http::testutil::RawResponse;
namespace types = service::health_service::types;

// Drops trailing newlines so bodies compare exactly. For an empty body, or one of newlines alone,
// the search gives npos, and npos + 1 is 0, which yields an empty string.
std::string Body(const RawResponse& r) { return r.body.substr(0, r.body.find_last_not_of('\n') + 1); }

// Answers what the test put in, and keeps what it was asked.
struct FakeHealthService final : service::health_service::HealthCheckerService {
  lib::Result<types::AggregatedHealthStatus> GetCurrentHealth(const lib::Context&,
                                                              const std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> lock(mu);
    askedNames = names;
    // The question is recorded before this check, so a test can see what was asked even when the
    // fake is set to fail. Setting failure makes both queries fail.
    if (failure) return lib::Fail(failure);
    return current;
  }
  lib::Result<types::HealthHistory> GetHealthHistory(const lib::Context&, std::chrono::nanoseconds span,
                                                     const std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> lock(mu);
    askedSpan = span;
    askedNames = names;
    if (failure) return lib::Fail(failure);
    return history;
  }
  // The remaining overrides exist because the interface demands them; they report no error and do
  // nothing.
  lib::Error RegisterChecker(types::HealthCheckerPtr) override { return {}; }
  lib::Error Start() override { return {}; }
  lib::Error Stop() override { return {}; }
  lib::Error UnregisterChecker(const std::string&) override { return {}; }
  std::map<service::health_service::timewheel::Resolution, service::health_service::timewheel::TimewheelStats>
  GetTimewheelStats() const override {
    return {};
  }

  std::mutex mu;
  types::AggregatedHealthStatus current;
  types::HealthHistory history;
  lib::Error failure;
  std::vector<std::string> askedNames;
  // Starts at a value that no case in the window table expects, so a first request that never
  // reached the service would not pass as a zero window.
  std::chrono::nanoseconds askedSpan{-1};
};

class HealthControllerTest : public ::testing::Test {
 protected:
  // Just the health slot is filled; the tests send requests to the health paths alone.
  void SetUp() override {
    Controllers c;
    c.HealthController = NewHealthController(svc_);
    front_ = std::make_unique<RestFront>(std::move(c));
  }
  // A caller elsewhere, as the console's proxy forwards it.
  static constexpr const char* kRemote = "X-Forwarded-For: 203.0.113.7\r\n";

  // Builds the metrics {"pool":7}, which the tests then look for in local answers and expect to be
  // absent from remote ones.
  types::Metrics Figures() {
    auto m = lib::records::JsonValue::MakeObject();
    m.Set("pool", lib::records::JsonValue::Int(7));
    return std::make_shared<const lib::records::JsonValue>(std::move(m));
  }

  testing_support::LogCapture logs_;  // before the controller makes its logger
  std::shared_ptr<FakeHealthService> svc_ = std::make_shared<FakeHealthService>();
  std::unique_ptr<RestFront> front_;
};

// Covers the default for missing and unreadable text, the cap at 24 hours, and values that pass as
// read, negative ones included. "%2B2s" is an escaped "+2s", because a bare plus in a query can be
// read as a space; "%C2%B5" is the UTF-8 micro sign.
TEST_F(HealthControllerTest, HistoryWindowFromTheQuery) {
  struct Case {
    const char* query;  // nullptr: no duration parameter
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 5min},       {"", 5min},          {"bogus", 5min},    {"5", 5min},          {"1d", 5min},
      {"m", 5min},           {".", 5min},         {"-", 5min},        {"9999999999999h", 5min},
      {"25h", 24h},          {"24h", 24h},        {"-5m", -5min},     {"1h30m", 90min},     {"1.5h", 90min},
      {"500ms", 500ms},      {"0", 0ns},          {"%2B2s", 2s},        {".5s", 500ms},       {"1.s", 1s},
      {"3us", 3us},          {"1.5%C2%B5s", 1500ns}, {"7ns", 7ns},    {"2h45m30.5s", 2h + 45min + 30500ms},
  };
  for (const auto& k : cases) {
    std::string target = "/api/v1/health/history";
    if (k.query) target += std::string("?duration=") + k.query;
    SCOPED_TRACE(target);
    RawResponse res = front_->Send("GET", target);
    EXPECT_EQ(res.status, 200);
    std::lock_guard<std::mutex> lock(svc_->mu);
    EXPECT_EQ(svc_->askedSpan, k.want);
  }
  // The Greek mu spelling is checked on the parser itself: 1000 ns plus 5 * 100 ns is 1500 ns.
  EXPECT_EQ(ParseDuration("1.5\xCE\xBCs"), std::optional<std::chrono::nanoseconds>(1500ns));
  // The hour reads, but the last number has no unit, so the whole text is refused and the hour is
  // not returned alone.
  EXPECT_EQ(ParseDuration("1h1"), std::nullopt);
}

TEST_F(HealthControllerTest, DetailedHealthForLocalAndRemoteCallers) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The 1900us duration shows the cut to whole milliseconds: both bodies below expect
  // "duration_ms":1.
  types::HealthCheckResult db{"database", "infrastructure", "degraded", "Connection pool usage high", t, 1900us,
                              Figures()};
  svc_->current.OverallStatus = "degraded";
  svc_->current.Timestamp = t;
  svc_->current.Checks.emplace("database", db);
  // The first value is the total and the third the degraded count, as the expected bodies show;
  // counts of zero are left out of the JSON.
  svc_->current.Summary = {1, 0, 1, 0, 0};

  // A repeated checkers parameter must reach the service as one list, in the order of the query.
  RawResponse local = front_->Send("GET", "/api/v1/health?checkers=database&checkers=system");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(Body(local),
            R"({"code":"CODE_SUCCESS","data":{"checks":{"database":{"duration_ms":1,)"
            R"("message":"Connection pool usage high","metrics":{"pool":7},"name":"database","status":"degraded",)"
            R"("timestamp":"2023-11-14T22:13:20.000Z","type":"infrastructure"}},"overall_status":"degraded",)"
            R"("summary":{"degraded_count":1,"total_checks":1},"timestamp":"2023-11-14T22:13:20.000Z"}})");
  {
    std::lock_guard<std::mutex> lock(svc_->mu);
    EXPECT_EQ(svc_->askedNames, (std::vector<std::string>{"database", "system"}));
  }

  // Elsewhere: statuses and times, no message and no figures.
  RawResponse remote = front_->Send("GET", "/api/v1/health", kRemote);
  EXPECT_EQ(remote.status, 200);
  EXPECT_EQ(Body(remote),
            R"({"code":"CODE_SUCCESS","data":{"checks":{"database":{"duration_ms":1,"name":"database",)"
            R"("status":"degraded","timestamp":"2023-11-14T22:13:20.000Z","type":"infrastructure"}},)"
            R"("overall_status":"degraded","summary":{"degraded_count":1,"total_checks":1},)"
            R"("timestamp":"2023-11-14T22:13:20.000Z"}})");
  std::lock_guard<std::mutex> lock(svc_->mu);
  // The request before this one named two checkers, so an empty list shows that a query without
  // the parameter asks for none by name.
  EXPECT_TRUE(svc_->askedNames.empty());
}

// With no checks the "checks" key is left out, yet "summary" stays as an empty object, because the
// converter creates the summary regardless of its counts.
TEST_F(HealthControllerTest, NoResultAnswersHealthyWithAnEmptySummary) {
  svc_->current.OverallStatus = "healthy";
  svc_->current.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  RawResponse res = front_->Send("GET", "/api/v1/health?checkers=nope");
  EXPECT_EQ(Body(res),
            R"({"code":"CODE_SUCCESS","data":{"overall_status":"healthy","summary":{},)"
            R"("timestamp":"2023-11-14T22:13:20.000Z"}})");
}

TEST_F(HealthControllerTest, HistorySeries) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  svc_->history.StartTime = t - 5min;
  svc_->history.EndTime = t;
  // Ten and a half seconds must come out as "interval_seconds":10, since the fraction is cut and
  // not rounded.
  svc_->history.Interval = 10500ms;
  // The second point has null metrics, so its JSON must lack the key altogether, even for a local
  // caller.
  svc_->history.Series["system"] = {{t, "healthy", Figures()}, {t + 1min, "degraded", nullptr}};
  const std::string series = R"("series":{"system":[{"metrics":{"pool":7},"status":"healthy",)"
                             R"("timestamp":"2023-11-14T22:13:20.000Z"},{"status":"degraded",)"
                             R"("timestamp":"2023-11-14T22:14:20.000Z"}]})";
  EXPECT_EQ(Body(front_->Send("GET", "/api/v1/health/history?checkers=system")),
            R"({"code":"CODE_SUCCESS","data":{"end_time":"2023-11-14T22:13:20.000Z","interval_seconds":10,)" +
                series + R"(,"start_time":"2023-11-14T22:08:20.000Z"}})");
  const std::string remote = Body(front_->Send("GET", "/api/v1/health/history", kRemote));
  // No "metrics" may appear anywhere in the remote body; the next check makes sure the point
  // itself is still there with its status and time.
  EXPECT_EQ(remote.find("metrics"), std::string::npos) << remote;
  EXPECT_NE(remote.find(R"({"status":"healthy","timestamp":"2023-11-14T22:13:20.000Z"})"), std::string::npos) << remote;
}

TEST_F(HealthControllerTest, ServiceFailureAnswers500WithItsCode) {
  // One error serves both requests, so the differing codes in the bodies come from the handlers,
  // while the text "boom" comes from the service.
  svc_->failure = lib::NewError("boom");
  RawResponse h = front_->Send("GET", "/api/v1/health");
  EXPECT_EQ(h.status, 500);
  EXPECT_EQ(Body(h), R"({"code":"HEALTH_CHECK_ERROR","msg":"boom"})");
  RawResponse hist = front_->Send("GET", "/api/v1/health/history");
  EXPECT_EQ(hist.status, 500);
  EXPECT_EQ(Body(hist), R"({"code":"HEALTH_HISTORY_ERROR","msg":"boom"})");
  // Each handler must also log the failure under its own wording, so the two can be told apart in
  // the log.
  EXPECT_TRUE(logs_.Has("Failed to get health status: boom"));
  EXPECT_TRUE(logs_.Has("Failed to get health history: boom"));
}

}  // namespace health_controller_test
}  // namespace controller::http
