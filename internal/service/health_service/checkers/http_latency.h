// The HTTP latency collector, which the request chain's latency step feeds
// with every answered request, and the checker that judges its figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/service/health_service/checkers/latency_recorder.h"
#include "internal/service/health_service/types/types.h"
#include "lib/clock.h"

namespace service::health_service::checkers {

// Metrics key "http"; latencies in whole microseconds.
struct HTTPLatencyMetrics {
  int64_t RequestCount = 0;
  int64_t AverageLatency = 0;
  int64_t P50Latency = 0;
  int64_t P95Latency = 0;
  int64_t P99Latency = 0;
  int64_t MaxLatency = 0;
  int64_t MinLatency = 0;
  int64_t ErrorCount = 0;
  double ErrorRate = 0;  // percent
  lib::records::JsonValue ToJSON() const;
};

// Keeps the latencies of the newest windowSize GET requests and counts every
// GET (and those answered 500 or above) since start.
class HTTPLatencyCollector final : public LatencyRecorder {
 public:
  static constexpr size_t kWindowSize = 10000;
  explicit HTTPLatencyCollector(size_t windowSize = kWindowSize);

  void Record(std::string_view method, std::chrono::nanoseconds latency, bool isError) override;
  HTTPLatencyMetrics GetStats() const;
  // Empties the window and zeroes both counters.
  void Reset();

 private:
  // One plain lock: every GET writes, a check reads once a minute.
  mutable std::mutex mu;
  // A ring: the slot after next_ holds the oldest once the window is full,
  // so dropping the oldest moves nothing.
  std::vector<std::chrono::nanoseconds> latencies;
  size_t next_ = 0;
  size_t filled_ = 0;
  int64_t errorCount = 0;
  int64_t requestCount = 0;
  const size_t windowSize;
};
using HTTPLatencyCollectorPtr = std::shared_ptr<HTTPLatencyCollector>;

// "http_latency", "application": P95 at or above 5 s degrades and at or above
// 10 s is unhealthy; a 5xx rate at or above 3 % degrades and at or above 30 %
// is unhealthy.
class HTTPLatencyChecker final : public types::HealthChecker {
 public:
  static constexpr int64_t kWarningLatencyUs = 5'000'000;
  static constexpr int64_t kCriticalLatencyUs = 10'000'000;
  static constexpr double kWarningErrorRate = 3.0;
  static constexpr double kCriticalErrorRate = 30.0;

  HTTPLatencyChecker(HTTPLatencyCollectorPtr collector, lib::ClockPtr clock);
  lib::Result<types::HealthCheckResult> Check(const lib::Context& ctx) override;
  std::string Name() const override { return "http_latency"; }
  std::string Type() const override { return "application"; }

 private:
  HTTPLatencyCollectorPtr collector;
  lib::ClockPtr clock_;
};

types::HealthCheckerPtr NewHTTPLatencyChecker(HTTPLatencyCollectorPtr collector,
                                              lib::ClockPtr clock = lib::SystemClock());

}  // namespace service::health_service::checkers
