/*
 * Drives the HTTP latency collector directly and through its checker: requests go in by Record,
 * and the figures come back from GetStats or from the metrics of a Check result. The collector
 * tests pin down which requests count, how ranks are chosen, when old latencies leave the window
 * and that recording may overlap with reading. The checker tests place values on and just beside
 * each limit, then compare the record's exact text. Latencies are recorded as durations and read
 * back in whole microseconds.
 */
#include "internal/service/health_service/checkers/http_latency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/watchdog.h"

namespace service::health_service::checkers {
namespace {

using namespace std::chrono_literals;

// The method is compared exactly, so lower-case "get" is ignored like POST. An ignored request
// leaves no trace: its 9 s does not reach the maximum, nor its error flag the error count.
TEST(HTTPLatencyCollectorTest, OnlyGetCountsAndErrorsCountTwice) {
  HTTPLatencyCollector c;
  for (const char* m : {"POST", "PUT", "DELETE", "get", "HEAD"}) c.Record(m, 9s, true);
  HTTPLatencyMetrics s = c.GetStats();
  EXPECT_EQ(s.RequestCount, 0);
  EXPECT_EQ(s.ErrorCount, 0);
  EXPECT_EQ(s.MaxLatency, 0);
  // A failed GET raises both the request and the error count, so one failure in two requests gives
  // 1 ÷ 2 = 50 %.
  c.Record("GET", 2ms, true);
  c.Record("GET", 2ms, false);
  s = c.GetStats();
  EXPECT_EQ(s.RequestCount, 2);
  EXPECT_EQ(s.ErrorCount, 1);
  EXPECT_DOUBLE_EQ(s.ErrorRate, 50.0);
  c.Reset();
  EXPECT_EQ(c.GetStats().RequestCount, 0);
  EXPECT_EQ(c.GetStats().P50Latency, 0);
}

// With a single latency each figure equals it. With two, recorded in descending order, the ranks
// must come from sorted values: P95 takes rank (2 × 95 + 99) ÷ 100 = 2, the larger one.
TEST(HTTPLatencyCollectorTest, FiguresAndPercentileRanks) {
  HTTPLatencyCollector one;
  one.Record("GET", 1234567ns, false);  // truncated to 1234 µs
  HTTPLatencyMetrics s = one.GetStats();
  for (int64_t v : {s.AverageLatency, s.P50Latency, s.P95Latency, s.P99Latency, s.MaxLatency, s.MinLatency})
    EXPECT_EQ(v, 1234);

  HTTPLatencyCollector two;
  two.Record("GET", 3ms, false);
  two.Record("GET", 1ms, false);
  s = two.GetStats();
  EXPECT_EQ(s.P50Latency, 1000);  // rank (2 × 50 + 99) ÷ 100 = 1
  EXPECT_EQ(s.P95Latency, 3000);
  EXPECT_EQ(s.P99Latency, 3000);
  EXPECT_EQ(s.AverageLatency, 2000);
  EXPECT_EQ(s.MinLatency, 1000);
  EXPECT_EQ(s.MaxLatency, 3000);
}

TEST(HTTPLatencyCollectorTest, WindowKeepsTheNewest) {
  HTTPLatencyCollector c;
  c.Record("GET", 1s, false);
  // The 1 s and these 9,999 fill the window exactly, so the 1 s must still be the maximum.
  for (size_t i = 0; i < HTTPLatencyCollector::kWindowSize - 1; ++i) c.Record("GET", 1ms, false);
  EXPECT_EQ(c.GetStats().MaxLatency, 1'000'000);
  c.Record("GET", 2ms, false);  // the 10,001st drops the first
  HTTPLatencyMetrics s = c.GetStats();
  // The request count runs on past the window size; the latency figures cover the newest 10,000.
  EXPECT_EQ(s.RequestCount, 10001);
  EXPECT_EQ(s.MaxLatency, 2000);
  EXPECT_EQ(s.MinLatency, 1000);
  // Once round the ring again, the 2 ms is gone too.
  for (size_t i = 0; i < HTTPLatencyCollector::kWindowSize; ++i) c.Record("GET", 1ms, false);
  EXPECT_EQ(c.GetStats().MaxLatency, 1000);
}

TEST(HTTPLatencyCollectorTest, ConcurrentRecordingAndStats) {
  testing_support::Watchdog dog("HTTPLatencyCollectorTest.ConcurrentRecordingAndStats", std::chrono::seconds(30));
  // A window of 100 makes the ring wrap many times while the reader takes its figures.
  HTTPLatencyCollector c(100);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      HTTPLatencyMetrics s = c.GetStats();
      // Holds in any consistent snapshot, since each error is also counted as a request.
      EXPECT_LE(s.ErrorCount, s.RequestCount);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) c.Record("GET", std::chrono::microseconds(i + t), i % 10 == 0);
    });
  // The writers are joined before done is set, so the reader keeps reading for as long as they
  // write; without done its join would never return.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  HTTPLatencyMetrics s = c.GetStats();
  EXPECT_EQ(s.RequestCount, 16000);
  // Each writer flags i = 0, 10, … 1990, which is 200 errors, and 8 × 200 = 1600.
  EXPECT_EQ(s.ErrorCount, 1600);
}

TEST(HTTPLatencyCheckerTest, Thresholds) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> latencies;
    int errors;  // of the latencies, the first ones answered 5xx
    const char* status;
    const char* message;
  };
  // A hundred equal latencies turn the number of errors into the percentage.
  const std::vector<std::chrono::nanoseconds> hundred(100, 1ms);
  const Case cases[] = {
      {"no request", {}, 0, "healthy", ""},
      {"P95 just under 5 s", {4999999us}, 0, "healthy", ""},
      {"P95 exactly 5 s", {5s}, 0, "degraded", "HTTP GET latency elevated (P95)"},
      {"P95 exactly 10 s", {10s}, 0, "unhealthy", "HTTP GET latency critical (P95)"},
      {"2 % errors", hundred, 2, "healthy", ""},
      {"3 % errors", hundred, 3, "degraded", "HTTP GET 5xx rate elevated"},
      {"29 % errors", hundred, 29, "degraded", "HTTP GET 5xx rate elevated"},
      {"30 % errors", hundred, 30, "unhealthy", "HTTP GET 5xx rate critical"},
      {"slow and failing", {6s, 6s, 6s}, 1, "unhealthy", "HTTP GET latency elevated (P95); HTTP GET 5xx rate critical"},
  };
  // In "slow and failing" a P95 of 6 s only degrades, but 1 error in 3 is 33.3 % and critical. The
  // worse status wins, and both messages stay, latency first.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto collector = std::make_shared<HTTPLatencyCollector>();
    for (size_t i = 0; i < k.latencies.size(); ++i) collector->Record("GET", k.latencies[i], i < size_t(k.errors));
    auto r = NewHTTPLatencyChecker(collector)->Check(lib::Context());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, "http_latency");
    EXPECT_EQ(r->Type, "application");
    EXPECT_EQ(r->Status, k.status);
    EXPECT_EQ(r->Message, k.message);
    ASSERT_TRUE(r->Metrics);
    const auto* http = r->Metrics->Find("http");
    ASSERT_TRUE(http);
    // Each case stays below the window size and uses GET alone, so the count equals the number of
    // latencies.
    EXPECT_EQ(http->Find("request_count")->number_text(), std::to_string(k.latencies.size()));
  }
}

TEST(HTTPLatencyCheckerTest, MetricsRecord) {
  auto collector = std::make_shared<HTTPLatencyCollector>();
  collector->Record("GET", 1ms, false);
  collector->Record("GET", 3ms, true);
  auto r = NewHTTPLatencyChecker(collector)->Check(lib::Context());
  ASSERT_TRUE(r);
  // Compares the whole text, so a renamed key, a changed unit or an extra field fails here. Keys
  // come out in alphabetical order.
  EXPECT_EQ(r->Metrics->Dump(),
            R"({"http":{"average_latency_us":2000,"error_count":1,"error_rate_percent":50,"max_latency_us":3000,)"
            R"("min_latency_us":1000,"p50_latency_us":1000,"p95_latency_us":3000,"p99_latency_us":3000,)"
            R"("request_count":2}})");
}

}  // namespace
}  // namespace service::health_service::checkers
