// The database checker: pings the main pool and judges its use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/service/health_service/types/types.h"
#include "lib/clock.h"
#include "lib/pg/db.h"

namespace data {
class DatabaseService;
}

namespace service::health_service::checkers {

// Metrics key "database". WaitDuration is written as nanoseconds under its
// "_ms" key, as the answers have always carried it.
struct DatabaseMetrics {
  int64_t OpenConnections = 0;
  int64_t InUse = 0;
  int64_t Idle = 0;
  int64_t WaitCount = 0;
  std::chrono::nanoseconds WaitDuration{0};
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleClosed = 0;
  int64_t MaxLifeClosed = 0;
  lib::records::JsonValue ToJSON() const;
};

// What the checker reads of a pool.
class DatabasePool {
 public:
  virtual ~DatabasePool() = default;
  virtual lib::Error Ping(const lib::Context& ctx) = 0;
  virtual lib::pg::PoolStats Stats() const = 0;
};
using DatabasePoolPtr = std::shared_ptr<DatabasePool>;
// The pool to check now; null when there is no handle.
using DatabasePoolSource = std::function<DatabasePoolPtr()>;

// "database", "infrastructure": unhealthy without a handle or when the ping
// fails within 5 s; pool use at or above 95 % is unhealthy, at or above 80 %
// degraded; an average wait above 100 ms degrades.
class DatabaseHealthChecker final : public types::HealthChecker {
 public:
  static constexpr double kWarningThreshold = 0.8;
  static constexpr double kCriticalThreshold = 0.95;
  static constexpr std::chrono::seconds kPingTimeout{5};
  static constexpr std::chrono::milliseconds kSlowWait{100};

  DatabaseHealthChecker(DatabasePoolSource pool, lib::ClockPtr clock);
  lib::Result<types::HealthCheckResult> Check(const lib::Context& ctx) override;
  std::string Name() const override { return "database"; }
  std::string Type() const override { return "infrastructure"; }

 private:
  DatabasePoolSource pool_;
  lib::ClockPtr clock_;
};

// Over the database service's main handle (none when the service or its
// handle is absent).
types::HealthCheckerPtr NewDatabaseHealthChecker(std::shared_ptr<data::DatabaseService> dbService,
                                                 lib::ClockPtr clock = lib::SystemClock());
// Over any pool, for tests.
types::HealthCheckerPtr NewDatabaseHealthCheckerOver(DatabasePoolSource pool, lib::ClockPtr clock = lib::SystemClock());
// A handle as the checker reads it.
DatabasePoolPtr PoolOf(lib::pg::DBPtr db);

}  // namespace service::health_service::checkers
