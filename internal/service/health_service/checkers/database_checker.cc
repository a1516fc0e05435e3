/*
 * Checks the database in three steps: fetch the pool, ping it, then judge its counters. A missing
 * pool or a failed ping ends the check at once as unhealthy and without metrics. Otherwise pool
 * use sets the status first, and slow waits may then worsen it but not improve it. These failures
 * are reported inside the result, so Check itself does not return an error for them.
 */
#include "internal/service/health_service/checkers/database_checker.h"

#include <utility>
#include <vector>

#include "internal/data/database.h"
#include "internal/service/health_service/checkers/check_util.h"

namespace service::health_service::checkers {

namespace {

class DBPool final : public DatabasePool {
 public:
  explicit DBPool(lib::pg::DBPtr db) : db_(std::move(db)) {}
  lib::Error Ping(const lib::Context& ctx) override { return db_->Ping(ctx); }
  lib::pg::PoolStats Stats() const override { return db_->Stats(); }

 private:
  lib::pg::DBPtr db_;
};

}  // namespace

lib::records::JsonValue DatabaseMetrics::ToJSON() const {
  using lib::records::JsonValue;
  auto o = JsonValue::MakeObject();
  o.Set("open_connections", JsonValue::Int(OpenConnections));
  o.Set("in_use", JsonValue::Int(InUse));
  o.Set("idle", JsonValue::Int(Idle));
  o.Set("wait_count", JsonValue::Int(WaitCount));
  o.Set("wait_duration_ms", JsonValue::Int(WaitDuration.count()));
  o.Set("max_open_conns", JsonValue::Int(MaxOpenConns));
  o.Set("max_idle_closed", JsonValue::Int(MaxIdleClosed));
  o.Set("max_life_closed", JsonValue::Int(MaxLifeClosed));
  return o;
}

// Keeps null as null instead of wrapping it, because Check recognises a missing handle by a null
// pool.
DatabasePoolPtr PoolOf(lib::pg::DBPtr db) { return db ? std::make_shared<DBPool>(std::move(db)) : nullptr; }

DatabaseHealthChecker::DatabaseHealthChecker(DatabasePoolSource pool, lib::ClockPtr clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : lib::SystemClock()) {}

types::HealthCheckerPtr NewDatabaseHealthChecker(std::shared_ptr<data::DatabaseService> dbService,
                                                 lib::ClockPtr clock) {
  return NewDatabaseHealthCheckerOver(
      [dbService = std::move(dbService)]() -> DatabasePoolPtr {
        // Runs on each check rather than once at construction, so the checker uses the handle the
        // service gives at that moment.
        return dbService ? PoolOf(dbService->GormDB()) : nullptr;
      },
      std::move(clock));
}

types::HealthCheckerPtr NewDatabaseHealthCheckerOver(DatabasePoolSource pool, lib::ClockPtr clock) {
  return std::make_shared<DatabaseHealthChecker>(std::move(pool), std::move(clock));
}

lib::Result<types::HealthCheckResult> DatabaseHealthChecker::Check(const lib::Context& ctx) {
  // Durations come from the monotonic clock, so a change of the wall clock cannot distort them;
  // Now() serves only for the timestamp.
  const auto start = clock_->Monotonic();
  types::HealthCheckResult r;
  r.Name = Name();
  r.Type = Type();
  r.Timestamp = clock_->Now();
  r.Status = types::StatusHealthy;
  // Stamps the duration and moves the result out. r is spent afterwards, so this must be the last
  // step on every path.
  auto done = [&] {
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Monotonic() - start);
    return std::move(r);
  };
  DatabasePoolPtr pool = pool_ ? pool_() : nullptr;
  if (!pool) {
    r.Status = types::StatusUnhealthy;
    r.Message = "Database connection not available";
    return done();
  }
  {
    auto [pingCtx, cancel] = ctx.WithTimeout(kPingTimeout);
    lib::Error err = pool->Ping(pingCtx);
    // Called before the error is tested, so the timeout is released on the failing path too.
    cancel();
    if (err) {
      r.Status = types::StatusUnhealthy;
      r.Message = "Database ping failed: " + err.Text();
      return done();
    }
  }
  const lib::pg::PoolStats s = pool->Stats();
  DatabaseMetrics m;
  m.OpenConnections = s.open;
  m.InUse = s.in_use;
  m.Idle = s.idle;
  m.WaitCount = s.wait_count;
  m.WaitDuration = s.wait_duration;
  m.MaxOpenConns = s.max_open;
  m.MaxIdleClosed = s.max_idle_closed;
  m.MaxLifeClosed = s.max_lifetime_closed;

  std::vector<std::string> findings;
  // A maximum of 0 means an unlimited pool: there is no share to compute, and the division below
  // needs a positive divisor.
  if (m.MaxOpenConns > 0) {
    const double usage = static_cast<double>(m.InUse) / static_cast<double>(m.MaxOpenConns);
    // The higher threshold is tested first, as a use of 0.95 also passes the lower one. With 20
    // connections, 19 in use gives 0.95 and is unhealthy; 8 of 10 gives 0.8 and is degraded.
    if (usage >= kCriticalThreshold) {
      r.Status = types::StatusUnhealthy;
      findings.emplace_back("Connection pool near exhaustion");
    } else if (usage >= kWarningThreshold) {
      r.Status = types::StatusDegraded;
      findings.emplace_back("Connection pool usage high");
    }
  }
  // Both totals count from the opening of the pool.
  if (m.WaitCount > 0 && m.WaitDuration.count() > 0 && m.WaitDuration / m.WaitCount > kSlowWait) {
    // Only a healthy status is changed, so an exhausted pool stays unhealthy while both findings
    // are still listed. The average is a whole number of nanoseconds: 200 ms + 2 ns over 2 waits
    // is 1 ns above the limit and counts, while exactly 200 ms does not.
    if (r.Status == types::StatusHealthy) r.Status = types::StatusDegraded;
    findings.emplace_back("High connection wait times detected");
  }
  r.Message = detail::JoinMessages(findings);
  r.Metrics = detail::MetricsOf("database", m.ToJSON());
  return done();
}

}  // namespace service::health_service::checkers
