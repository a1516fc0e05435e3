// The records of the health service and the interface of its checkers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/records/json.h"
#include "lib/result.h"

namespace service::health_service::types {

// "healthy", "degraded", "unhealthy" or "unknown".
using HealthStatus = std::string;
inline constexpr const char* StatusHealthy = "healthy";
inline constexpr const char* StatusDegraded = "degraded";
inline constexpr const char* StatusUnhealthy = "unhealthy";
inline constexpr const char* StatusUnknown = "unknown";

using TimePoint = std::chrono::system_clock::time_point;

// A check's measurements: one JSON object holding one record under one key.
// Shared by the latest-result table and the time wheels, never changed after
// the check; null when the check has none.
using Metrics = std::shared_ptr<const lib::records::JsonValue>;

struct HealthCheckResult {
  std::string Name;
  std::string Type;
  HealthStatus Status;
  std::string Message;  // empty: none
  TimePoint Timestamp{};
  std::chrono::nanoseconds Duration{0};
  types::Metrics Metrics;
};

struct HealthSummary {
  int64_t TotalChecks = 0;
  int64_t HealthyCount = 0;
  int64_t DegradedCount = 0;
  int64_t UnhealthyCount = 0;
  int64_t UnknownCount = 0;
  friend bool operator==(const HealthSummary&, const HealthSummary&) = default;
};

struct AggregatedHealthStatus {
  HealthStatus OverallStatus;
  TimePoint Timestamp{};
  std::map<std::string, HealthCheckResult> Checks;
  HealthSummary Summary;
};

struct TimeSeriesPoint {
  TimePoint Timestamp{};
  HealthStatus Status;
  types::Metrics Metrics;
};

struct HealthHistory {
  TimePoint StartTime{};
  TimePoint EndTime{};
  std::chrono::nanoseconds Interval{0};
  std::map<std::string, std::vector<TimeSeriesPoint>> Series;
};

// One health check. A checker reports what it finds as a status and a
// message; an error means the check itself could not run, and the service
// files it as "unknown" with the error's text.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual lib::Result<HealthCheckResult> Check(const lib::Context& ctx) = 0;
  // Unique among the registered checkers.
  virtual std::string Name() const = 0;
  // A free kind: "infrastructure", "system", "application".
  virtual std::string Type() const = 0;
};
using HealthCheckerPtr = std::shared_ptr<HealthChecker>;

}  // namespace service::health_service::types
