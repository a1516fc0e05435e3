/*
 * Collects the latencies of GET requests in a fixed ring and judges them on demand. Record adds a
 * sample under the mutex; GetStats copies the samples under the same mutex and computes the
 * figures after releasing it; the checker turns those figures into a status. Latency figures
 * describe the last windowSize requests, while the request and error counts run on until Reset.
 */
#include "internal/service/health_service/checkers/http_latency.h"

#include <algorithm>
#include <utility>

#include "internal/service/health_service/checkers/check_util.h"

namespace service::health_service::checkers {

namespace {

// Cuts off the fraction: 1999 ns become 1 µs.
int64_t Micros(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Nearest rank: count × p ÷ 100 rounded up, within 1 and count.
std::chrono::nanoseconds Percentile(const std::vector<std::chrono::nanoseconds>& sorted, int64_t p) {
  // The list must be sorted and not empty, since with n = 0 the clamp would have its bounds
  // reversed. For 20 samples and p = 95 the rank is (1900 + 99) / 100 = 19, so index 18 is read.
  const int64_t n = static_cast<int64_t>(sorted.size());
  const int64_t rank = std::clamp<int64_t>((n * p + 99) / 100, 1, n);
  return sorted[static_cast<size_t>(rank - 1)];
}

}  // namespace

lib::records::JsonValue HTTPLatencyMetrics::ToJSON() const {
  using lib::records::JsonValue;
  auto o = JsonValue::MakeObject();
  o.Set("request_count", JsonValue::Int(RequestCount));
  o.Set("average_latency_us", JsonValue::Int(AverageLatency));
  o.Set("p50_latency_us", JsonValue::Int(P50Latency));
  o.Set("p95_latency_us", JsonValue::Int(P95Latency));
  o.Set("p99_latency_us", JsonValue::Int(P99Latency));
  o.Set("max_latency_us", JsonValue::Int(MaxLatency));
  o.Set("min_latency_us", JsonValue::Int(MinLatency));
  o.Set("error_count", JsonValue::Int(ErrorCount));
  o.Set("error_rate_percent", detail::Float(ErrorRate));
  return o;
}

// A window of 0 is raised to 1, so Record always has a slot to write to. All slots are allocated
// here and the ring does not grow later.
HTTPLatencyCollector::HTTPLatencyCollector(size_t windowSize)
    : latencies(std::max<size_t>(windowSize, 1)), windowSize(std::max<size_t>(windowSize, 1)) {}

void HTTPLatencyCollector::Record(std::string_view method, std::chrono::nanoseconds latency, bool isError) {
  // Other methods are dropped before the lock and count neither as requests nor as errors.
  if (method != "GET") return;
  std::lock_guard<std::mutex> lock(mu);
  ++requestCount;
  if (isError) ++errorCount;
  latencies[next_] = latency;
  // Wraps to the first slot, so the newest sample replaces the oldest: with a window of 3, the
  // fourth sample lands in slot 0. Until the ring is full, the used slots are exactly the first
  // filled_ ones, which GetStats relies on.
  next_ = next_ + 1 == windowSize ? 0 : next_ + 1;
  if (filled_ < windowSize) ++filled_;
}

HTTPLatencyMetrics HTTPLatencyCollector::GetStats() const {
  HTTPLatencyMetrics m;
  std::vector<std::chrono::nanoseconds> sorted;
  {
    std::lock_guard<std::mutex> lock(mu);
    m.RequestCount = requestCount;
    m.ErrorCount = errorCount;
    // Without samples the latencies stay 0. Leaving here also protects the average and the
    // percentiles below, which need at least one sample.
    if (filled_ == 0) return m;
    // The window's order does not matter to the figures: copy the filled slots.
    sorted.assign(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(filled_));
  }
  // Sorting works on the private copy outside the lock, so it does not hold up requests that are
  // being recorded.
  std::sort(sorted.begin(), sorted.end());
  std::chrono::nanoseconds sum{0};
  for (auto d : sorted) sum += d;
  m.AverageLatency = Micros(sum / static_cast<int64_t>(sorted.size()));
  // A percentage, not a fraction: 3 errors in 200 requests give 1.5.
  if (m.RequestCount > 0)
    m.ErrorRate = static_cast<double>(m.ErrorCount) / static_cast<double>(m.RequestCount) * 100;
  m.P50Latency = Micros(Percentile(sorted, 50));
  m.P95Latency = Micros(Percentile(sorted, 95));
  m.P99Latency = Micros(Percentile(sorted, 99));
  m.MaxLatency = Micros(sorted.back());
  m.MinLatency = Micros(sorted.front());
  return m;
}

// Old samples stay in their slots but are out of reach once filled_ is 0. next_ must go back to 0
// with it, or new samples would land outside the first filled_ slots.
void HTTPLatencyCollector::Reset() {
  std::lock_guard<std::mutex> lock(mu);
  next_ = 0;
  filled_ = 0;
  errorCount = 0;
  requestCount = 0;
}

HTTPLatencyChecker::HTTPLatencyChecker(HTTPLatencyCollectorPtr collector, lib::ClockPtr clock)
    : collector(std::move(collector)), clock_(clock ? std::move(clock) : lib::SystemClock()) {}

types::HealthCheckerPtr NewHTTPLatencyChecker(HTTPLatencyCollectorPtr collector, lib::ClockPtr clock) {
  return std::make_shared<HTTPLatencyChecker>(std::move(collector), std::move(clock));
}

lib::Result<types::HealthCheckResult> HTTPLatencyChecker::Check(const lib::Context&) {
  const auto start = clock_->Monotonic();
  types::HealthCheckResult r;
  r.Name = Name();
  r.Type = Type();
  r.Timestamp = clock_->Now();
  r.Status = types::StatusHealthy;
  const HTTPLatencyMetrics m = collector->GetStats();
  bool critical = false, warning = false;
  std::vector<std::string> findings;
  // With no requests there is nothing to judge, so an idle server is healthy.
  if (m.RequestCount > 0) {
    if (m.P95Latency >= kCriticalLatencyUs) {
      critical = true;
      findings.emplace_back("HTTP GET latency critical (P95)");
    } else if (m.P95Latency >= kWarningLatencyUs) {
      warning = true;
      findings.emplace_back("HTTP GET latency elevated (P95)");
    }
    // Judged apart from the latency, so one check can report both findings, with the latency
    // first.
    if (m.ErrorRate >= kCriticalErrorRate) {
      critical = true;
      findings.emplace_back("HTTP GET 5xx rate critical");
    } else if (m.ErrorRate >= kWarningErrorRate) {
      warning = true;
      findings.emplace_back("HTTP GET 5xx rate elevated");
    }
  }
  // The flags are weighed only at the end, so a warning from one measure cannot override a
  // critical value from the other.
  if (critical)
    r.Status = types::StatusUnhealthy;
  else if (warning)
    r.Status = types::StatusDegraded;
  r.Message = detail::JoinMessages(findings);
  r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Monotonic() - start);
  r.Metrics = detail::MetricsOf("http", m.ToJSON());
  return r;
}

}  // namespace service::health_service::checkers
