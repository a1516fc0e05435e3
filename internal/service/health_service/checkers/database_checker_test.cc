/*
 * Tests the database checker first over a fake pool with chosen counters and ping errors, then
 * over a real PostgreSQL pool. The fake also records the deadline its ping received, which shows
 * how the checker's timeout combines with the caller's. The cases pin the exact edges of the
 * thresholds, the message text, the JSON and the results that carry no metrics.
 */
#include "internal/service/health_service/checkers/database_checker.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/postgres.h"

namespace service::health_service::checkers {
namespace {

using namespace std::chrono_literals;

struct FakePool final : DatabasePool {
  lib::pg::PoolStats stats;
  lib::Error pingErr;
  // Stays empty until a ping arrives, and is overwritten by the next one, so a test must read it
  // before checking the same pool again.
  std::optional<lib::Context::Clock::time_point> deadline;
  lib::Error Ping(const lib::Context& ctx) override {
    deadline = ctx.Deadline();
    return pingErr;
  }
  lib::pg::PoolStats Stats() const override { return stats; }
};

// Builds a new checker per call but shares the pool, so the test can inspect the fake afterwards.
// A failed check is reported as a test failure and yields an empty result instead of dereferencing
// an error.
types::HealthCheckResult CheckOver(std::shared_ptr<FakePool> pool, const lib::Context& ctx = lib::Context()) {
  auto r = NewDatabaseHealthCheckerOver([pool]() -> DatabasePoolPtr { return pool; })->Check(ctx);
  EXPECT_TRUE(r);
  return r ? *r : types::HealthCheckResult{};
}

// Thresholds are inclusive for pool use and exclusive for the average wait, so the cases sit on
// both sides of each edge. Two cases combine findings, to fix their order and to show that slow
// waits do not soften an unhealthy status.
TEST(DatabaseHealthCheckerTest, PoolThresholds) {
  struct Case {
    const char* name;
    int maxOpen, inUse;
    int64_t waits;
    std::chrono::nanoseconds waited;
    const char* status;
    const char* message;
  } cases[] = {
      {"idle", 8, 0, 0, 0ns, "healthy", ""},
      {"unlimited pool", 0, 500, 0, 0ns, "healthy", ""},
      {"79 %", 100, 79, 0, 0ns, "healthy", ""},
      {"exactly 80 %", 10, 8, 0, 0ns, "degraded", "Connection pool usage high"},
      {"94 %", 100, 94, 0, 0ns, "degraded", "Connection pool usage high"},
      {"exactly 95 %", 20, 19, 0, 0ns, "unhealthy", "Connection pool near exhaustion"},
      {"average wait exactly 100 ms", 8, 0, 2, 200ms, "healthy", ""},
      {"average wait above 100 ms", 8, 0, 2, 200ms + 2ns, "degraded", "High connection wait times detected"},
      {"wait time without waits", 8, 0, 0, 5s, "healthy", ""},
      {"high use and slow waits", 10, 8, 1, 101ms, "degraded",
       "Connection pool usage high; High connection wait times detected"},
      {"exhausted and slow waits", 20, 20, 1, 1s, "unhealthy",
       "Connection pool near exhaustion; High connection wait times detected"},
  };
  for (const auto& k : cases) {
    // Names the case in a failure, since all of them share the same assertions.
    SCOPED_TRACE(k.name);
    auto pool = std::make_shared<FakePool>();
    pool->stats.max_open = k.maxOpen;
    pool->stats.in_use = k.inUse;
    pool->stats.wait_count = k.waits;
    pool->stats.wait_duration = k.waited;
    auto r = CheckOver(pool);
    EXPECT_EQ(r.Name, "database");
    EXPECT_EQ(r.Type, "infrastructure");
    EXPECT_EQ(r.Status, k.status);
    EXPECT_EQ(r.Message, k.message);
  }
}

TEST(DatabaseHealthCheckerTest, MetricsCarryTheWaitInNanoseconds) {
  auto pool = std::make_shared<FakePool>();
  // The values are positional, in the field order of PoolStats: 8 is the maximum, then 3 open, 1
  // in use, 2 idle, 4 waits. The 6 is a counter the checker does not report, so it must not show
  // up in the JSON. 1500 ms comes out as 1500000000.
  pool->stats = {8, 3, 1, 2, 4, 1500ms, 5, 6, 7};
  auto r = CheckOver(pool);
  ASSERT_TRUE(r.Metrics);
  EXPECT_EQ(r.Metrics->Dump(),
            R"({"database":{"idle":2,"in_use":1,"max_idle_closed":5,"max_life_closed":7,"max_open_conns":8,)"
            R"("open_connections":3,"wait_count":4,"wait_duration_ms":1500000000}})");
}

TEST(DatabaseHealthCheckerTest, NoHandleAndFailingPing) {
  auto none = NewDatabaseHealthCheckerOver([] { return DatabasePoolPtr(); })->Check(lib::Context());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, "unhealthy");
  EXPECT_EQ(none->Message, "Database connection not available");
  EXPECT_FALSE(none->Metrics);
  // A null service has to give the same answer as a source that returns no pool.
  EXPECT_EQ(NewDatabaseHealthChecker(nullptr)->Check(lib::Context())->Message, "Database connection not available");

  auto pool = std::make_shared<FakePool>();
  pool->pingErr = lib::NewError("connection refused");
  // The ping gets 5 s, or less when the check's own context ends sooner.
  auto [ctx, cancel] = lib::Context().WithTimeout(30s);
  // Taken before the check, so it bounds the deadline from below whatever time the check itself
  // takes.
  const auto before = lib::Context::Clock::now();
  auto r = CheckOver(pool, ctx);
  EXPECT_EQ(r.Status, "unhealthy");
  EXPECT_EQ(r.Message, "Database ping failed: connection refused");
  EXPECT_FALSE(r.Metrics);
  ASSERT_TRUE(pool->deadline);
  EXPECT_LE(*pool->deadline, lib::Context::Clock::now() + 5s);
  // Together with the line above, this places the deadline about 5 s ahead: the caller's 30 s were
  // shortened, and not by too much. The spare second absorbs slow runs.
  EXPECT_GT(*pool->deadline, before + 4s);
  auto [shortCtx, cancelShort] = lib::Context().WithTimeout(1s);
  CheckOver(pool, shortCtx);
  // The caller's 1 s must win over the checker's 5 s; again a second is left for slow runs.
  EXPECT_LE(*pool->deadline, before + 2s);
  cancel();
  cancelShort();
}

TEST(DatabaseHealthCheckerTest, RealPool) {
  UR_REQUIRE_DATABASE(p);
  lib::pg::DBOptions o;
  o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
  // The password is passed only when there is one, so an empty value never enters the connection
  // parameters.
  if (!p.password.empty()) o.params["password"] = p.password;
  auto db = lib::pg::DB::Open(lib::Context(), o);
  ASSERT_TRUE(db) << db.error().Text();
  // The lambda holds its own copy of the handle, so the same checker can be run again after the
  // pool is closed.
  auto checker = NewDatabaseHealthCheckerOver([db = *db] { return PoolOf(db); });
  auto r = checker->Check(lib::Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "healthy") << r->Message;
  ASSERT_TRUE(r->Metrics);
  // No pool size is set in the options above, so 8 is the library's default limit.
  EXPECT_EQ(r->Metrics->Find("database")->Find("max_open_conns")->number_text(), "8");
  (*db)->Close();
  // The handle still exists but is closed, so this reaches the ping failure and not the
  // missing-connection branch. Only the prefix is compared, as the rest is the library's own text.
  r = checker->Check(lib::Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "unhealthy");
  EXPECT_TRUE(r->Message.starts_with("Database ping failed: ")) << r->Message;
}

}  // namespace
}  // namespace service::health_service::checkers
