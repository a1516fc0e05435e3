/*
 * Runs the database handle against a PostgreSQL server and judges it by statement results, by the
 * pool's own figures and by what the server reports about its sessions. The usual path is: take
 * the server's parameters, turn them into options, adjust the pool, seam or log under test, open a
 * handle and drive it, often from several threads. Shared helpers open handles, count rows, read
 * backend process ids and poll the pool until it settles. A Result is true on success but an Error
 * is true on failure, so EXPECT_FALSE around Commit or Transaction demands success.
 */
#include "lib/pg/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/statement_gate.h"
#include "testing/watchdog.h"

namespace lib::pg {
namespace {

using namespace std::chrono_literals;

// Sets the connection parameters only; the rest keeps the DBOptions defaults, so a test that
// leaves the pool alone runs with at most 8 open and 1 idle connection.
DBOptions Options(const testing_support::PgParams& p) {
  DBOptions o;
  o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
  return o;
}

// Records a failure but cannot stop the test, since the fatal ASSERT macros need a function
// returning void. It gives null instead, which is why callers check the pointer before using it.
DBPtr MustOpen(DBOptions o) {
  auto db = DB::Open(Context(), std::move(o));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful Result.
  EXPECT_TRUE(db) << db.error().Text();
  return db ? *db : nullptr;
}

// The argument is pasted after FROM as it stands, so callers may add a WHERE clause to the table
// name. The query runs on the handle: it passes the seam and needs a free connection. A failed
// query gives -1, which no real count can equal.
int64_t Count(DB& db, const std::string& table) {
  auto r = db.Exec(Context(), "SELECT count(*) FROM " + table);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r->Int64(0, 0) : -1;
}

// A seam that keeps the texts it is shown and can refuse those starting with a given prefix.
// Intercept takes mu, but the test reads seen and changes refuse without it, which holds only
// while no statement is running.
struct Recorder final : StatementSeam {
  std::mutex mu;
  std::vector<std::string> seen;
  std::string refuse;  // statement prefix to refuse
  std::string tag;
  Error Intercept(const Context&, Tx*, std::string_view sql, const Args&) override {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the refusal is decided, so a refused statement appears in seen as well.
    seen.push_back(tag + std::string(sql));
    // substr stops at the end of a short text, so comparing a statement shorter than the prefix is
    // well defined and simply does not match. An empty prefix refuses nothing.
    if (!refuse.empty() && sql.substr(0, refuse.size()) == refuse) return Errorf("refused %s", refuse);
    return {};
  }
};

TEST(DBTest, ValuesRoundTripAsBoundParameters) {
  UR_REQUIRE_DATABASE(p);
  auto db = MustOpen(Options(p));
  ASSERT_TRUE(db);
  // The casts give each parameter its type. Result columns count from 0 while parameters count
  // from 1, so $1 is read at column 0 and $9 at column 8; column 5 is the null test of $6, and
  // column 7 asks whether 2 is in an empty list.
  auto r = db->Exec(Context(),
                    "SELECT $1::text, $2::bigint, $3::boolean, $4::bytea, $5::timestamptz, $6::text IS NULL, "
                    "'b' = ANY($7::text[]), 2 = ANY($8::bigint[]), $9::float8",
                    {std::string("it's \"quoted\"; DROP TABLE x"), int64_t{-42}, true, Bytes{0, 1, 255},
                     Timestamp(std::chrono::seconds(1700000000)), Null{}, TextArray{"a", "b"}, IntArray{}, 2.5});
  ASSERT_TRUE(r) << r.error().Text();
  // The quotes and the semicolon come back as plain text: the value travelled beside the statement
  // and was not parsed as part of it.
  EXPECT_EQ(r->Text(0, 0), "it's \"quoted\"; DROP TABLE x");
  EXPECT_EQ(*r->Int64(0, 1), -42);
  EXPECT_TRUE(*r->Bool(0, 2));
  EXPECT_EQ(*r->ByteA(0, 3), (Bytes{0, 1, 255}));
  EXPECT_EQ(*r->Time(0, 4), Timestamp(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(*r->Bool(0, 5));
  EXPECT_TRUE(*r->Bool(0, 6));
  EXPECT_FALSE(*r->Bool(0, 7));  // an empty list matches nothing
  EXPECT_EQ(*r->Double(0, 8), 2.5);
  // PostgreSQL names an otherwise unnamed cast column after its target type, hence "text" for
  // $1::text.
  EXPECT_EQ(r->ColumnName(0), "text");
}

TEST(DBTest, ParametersWithBlanksAndQuotesNeedNoQuoting) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  // Blanks, a quote, a backslash and an equals sign are the characters that would upset a
  // keyword=value connection string built without quoting. Opening must succeed with them; the
  // value itself is not read back, unlike application_name below.
  o.params["password"] = "p a's\\s \"w\" = x";
  o.params["application_name"] = "ur test 'app' \"x\"";
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  auto r = db->Exec(Context(), "SELECT current_setting('application_name')");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(0, 0), "ur test 'app' \"x\"");
}

TEST(DBTest, UnreachableServerFailsFast) {
  DBOptions o;
  // Needs no database: nothing is expected to listen on port 1 of the local host, so the
  // connection attempt is refused.
  o.params = {{"host", "127.0.0.1"}, {"port", "1"}, {"user", "postgres"}, {"dbname", "postgres"}};
  auto start = std::chrono::steady_clock::now();
  auto db = DB::Open(Context(), o);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Text().find("failed to connect"), std::string::npos) << db.error().Text();
  // The bound lies below the default connect_timeout of 10 s, so passing shows that the refusal
  // itself was reported, not that the timeout ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DBTest, ServerErrorsCarrySqlState) {
  UR_REQUIRE_DATABASE(p);
  auto db = MustOpen(Options(p));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE uniq_t (k text PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec(Context(), "INSERT INTO uniq_t VALUES ($1)", {std::string("a")}));
  // The same key again breaks the primary key. The code is checked through SqlState, which
  // searches the error chain, and the text check expects the server's messages in English.
  auto r = db->Exec(Context(), "INSERT INTO uniq_t VALUES ($1)", {std::string("a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(SqlState(r.error()), kUniqueViolation);
  EXPECT_NE(r.error().Text().find("duplicate key"), std::string::npos);
}

TEST(DBTest, SeamSeesStatementsInOrderAndRefusals) {
  UR_REQUIRE_DATABASE(p);
  auto rec = std::make_shared<Recorder>();
  auto o = Options(p);
  o.seam = rec;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE seam_t (v int)"));
  rec->seen.clear();

  // A refused statement is not sent.
  rec->refuse = "INSERT";
  // The later count passes the same seam with this prefix still set; it goes through because its
  // text starts with SELECT.
  auto r = db->Exec(Context(), "INSERT INTO seam_t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused INSERT");
  EXPECT_EQ(Count(*db, "seam_t"), 0);

  // A refused COMMIT rolls the transaction back.
  rec->refuse = "COMMIT";
  // The whole list is compared below, so the count made just before must not be left in it.
  rec->seen.clear();
  // The callback succeeds, so the error that comes out can stem only from the refused COMMIT.
  auto err = db->Transaction(Context(), [](Executor& tx) -> Error {
    auto r = tx.Exec(Context(), "INSERT INTO seam_t VALUES ($1)", {int64_t{2}});
    return r ? Error() : r.error();
  });
  EXPECT_EQ(err.Text(), "refused COMMIT");
  // No "ROLLBACK" entry follows: the rollback that a refused COMMIT causes is not shown to the
  // seam.
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"BEGIN", "INSERT INTO seam_t VALUES ($1)", "COMMIT"}));
  rec->refuse.clear();
  EXPECT_EQ(Count(*db, "seam_t"), 0);

  // A refused BEGIN starts nothing.
  rec->refuse = "BEGIN";
  err = db->Transaction(Context(), [](Executor&) -> Error {
    // Reaching the callback at all is the failure here, since no transaction was begun for it to
    // run in.
    ADD_FAILURE() << "ran";
    return {};
  });
  EXPECT_EQ(err.Text(), "refused BEGIN");
  // A refused BEGIN must not leave a connection checked out; each one leaked that way would shrink
  // the pool for good.
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST(DBTest, CommitAndRollbackSeeTheContextThatBegan) {
  UR_REQUIRE_DATABASE(p);
  // Static because a member function of a local class may use a static local variable but not an
  // automatic one.
  static const ContextKey<std::string> kWho;
  struct Who final : StatementSeam {
    std::vector<std::string> seen;
    Error Intercept(const Context& ctx, Tx*, std::string_view sql, const Args&) override {
      // Value gives null when the context carries no such key; that shows as "-" in the list.
      const std::string* w = ctx.Value(kWho);
      // Six characters are enough to tell the statements apart: "ROLLBACK" is cut to "ROLLBA",
      // while "BEGIN" is shorter and stays whole.
      seen.push_back(std::string(sql.substr(0, 6)) + "@" + (w ? *w : "-"));
      return {};
    }
  };
  auto who = std::make_shared<Who>();
  auto o = Options(p);
  o.seam = who;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  who->seen.clear();
  auto tx = db->Begin(Context().WithValue(kWho, std::string("req")));
  ASSERT_TRUE(tx);
  // Runs with a different context from the one given to Begin. If the transaction remembered the
  // latest context instead of the first, the last entry would read "ROLLBA@other".
  ASSERT_TRUE((*tx)->Exec(Context().WithValue(kWho, std::string("other")), "SELECT 1"));
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_EQ(who->seen, (std::vector<std::string>{"BEGIN@req", "SELECT@other", "ROLLBA@req"}));
}

TEST(DBTest, TransactionRollsBackOnErrorAndExceptionAndNestsAsSavePoints) {
  UR_REQUIRE_DATABASE(p);
  auto db = MustOpen(Options(p));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE tx_t (v int)"));
  // Takes the Executor interface, so the same insert serves the transaction and the nested levels
  // under a save point.
  auto insert = [](Executor& e, int v) {
    auto r = e.Exec(Context(), "INSERT INTO tx_t VALUES ($1)", {int64_t{v}});
    return r ? Error() : r.error();
  };
  const Error mine = NewError("mine");
  // The row goes in before the error is returned, so the rollback has something to undo and the
  // count of 0 means something.
  EXPECT_TRUE(Is(db->Transaction(Context(), [&](Executor& tx) -> Error {
                 if (auto e = insert(tx, 1)) return e;
                 return mine;
               }),
               mine));
  EXPECT_EQ(Count(*db, "tx_t"), 0);

  // The exception must travel through Transaction to the caller, after the rollback. The in_use
  // check further down shows that the connection was given back on that path too.
  EXPECT_THROW(db->Transaction(Context(),
                               [&](Executor& tx) -> Error {
                                 EXPECT_FALSE(insert(tx, 1));
                                 throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  EXPECT_EQ(Count(*db, "tx_t"), 0);
  EXPECT_EQ(db->Stats().in_use, 0);

  // The inner error undoes only the inner work.
  auto err = db->Transaction(Context(), [&](Executor& tx) -> Error {
    EXPECT_TRUE(tx.InTransaction());
    if (auto e = insert(tx, 1)) return e;
    // Row 2 is inserted successfully and then undone by the callback's error. Only the work since
    // the save point goes; had the whole transaction been lost, row 1 would be missing at the end.
    Error inner = tx.Transaction(Context(), [&](Executor& in) -> Error {
      EXPECT_FALSE(insert(in, 2));
      return mine;
    });
    EXPECT_TRUE(Is(inner, mine));
    // A second nested transaction after a failed one shows that the outer transaction is still
    // usable after rolling back to a save point.
    EXPECT_FALSE(tx.Transaction(Context(), [&](Executor& in) { return insert(in, 3); }));
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  auto r = db->Exec(Context(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM tx_t");
  ASSERT_TRUE(r);
  // Row 1 comes from the outer level and row 3 from the second nested one; row 2 went with the
  // first save point.
  EXPECT_EQ(r->Text(0, 0), "1,3");
}

TEST(DBTest, CommitOfAFailedTransactionIsAnError) {
  UR_REQUIRE_DATABASE(p);
  auto db = MustOpen(Options(p));
  ASSERT_TRUE(db);
  auto err = db->Transaction(Context(), [](Executor& tx) -> Error {
    // The failed statement puts the server's transaction into the aborted state. PostgreSQL
    // answers a COMMIT in that state by rolling back without raising an error, so the handle has
    // to turn that answer into one, or the caller would believe its work was stored.
    EXPECT_FALSE(tx.Exec(Context(), "SELECT no_such_column"));
    return {};  // the caller ignores the failure
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("rolled back"), std::string::npos) << err.Text();
}

// The pool's figures once done holds for them, or after 30 s.
PoolStats StatsOnce(DB& db, const std::function<bool(const PoolStats&)>& done) {
  auto s = db.Stats();
  // The condition is tested before the first sleep, so figures that already fit return at once. On
  // a timeout the last figures are returned without a failure of their own; the caller's checks on
  // them report it.
  for (auto until = std::chrono::steady_clock::now() + 30s; !done(s) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    s = db.Stats();
  }
  return s;
}

TEST(DBTest, PoolLimitMakesOneMoreAcquireWait) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  o.pool.max_open = 2;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  auto t1 = db->Begin(Context());
  auto t2 = db->Begin(Context());
  // Two open transactions hold both connections, so the next statement on the handle finds none
  // free and must wait.
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(db->Stats().in_use, 2);
  auto [ctx, cancel] = Context().WithTimeout(100ms);
  auto r = db->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded()));
  // A wait that ended at its deadline counts as well, so the second waiter below is recognised by
  // the count reaching 2.
  EXPECT_EQ(db->Stats().wait_count, 1);

  // A waiter gets the connection that comes back.
  std::thread waiter([&] { EXPECT_TRUE(db->Exec(Context(), "SELECT 1")); });
  while (db->Stats().wait_count < 2) std::this_thread::yield();
  // The loop above has seen the waiter queue up, so this COMMIT releases a connection that
  // somebody is waiting for.
  EXPECT_FALSE((*t1)->Commit());
  waiter.join();
  EXPECT_FALSE((*t2)->Commit());
  // The connection beyond the idle limit is closed once its grace is over,
  // with no further call into the pool.
  auto s = StatsOnce(*db, [](const PoolStats& s) { return s.idle <= 1; });
  // Two connections were opened and both came back. With an idle limit of 1, one stays and one is
  // closed: open 1, idle 1 and at least one idle close counted.
  EXPECT_EQ(s.max_open, 2);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 1);  // at most one idle connection is kept
  EXPECT_EQ(s.open, 1);
  EXPECT_GE(s.max_idle_closed, 1);
  EXPECT_GT(s.wait_duration.count(), 0);
}

// Identifies the server process behind a connection: equal ids within a test mean that the same
// connection was used again. On a transaction it is that transaction's connection; on the handle
// it is whichever one the pool hands out.
int64_t BackendPid(Executor& e) {
  auto r = e.Exec(Context(), "SELECT pg_backend_pid()");
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r->Int64(0, 0) : -1;
}

// The idle limit is for connections nobody waits for: with none kept idle, a
// connection given back while a caller waits still goes to that caller.
TEST(DBTest, ReleasedConnectionGoesToAWaiterBeforeTheIdleLimit) {
  UR_REQUIRE_DATABASE(p);
  testing_support::Watchdog dog("ReleasedConnectionGoesToAWaiterBeforeTheIdleLimit", 60s);
  auto o = Options(p);
  o.pool.max_open = 1;
  // With nothing kept idle, a release that applied the limit first would close the connection, and
  // the waiter would get a new backend with another id.
  o.pool.max_idle = 0;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  auto held = db->Begin(Context());
  ASSERT_TRUE(held);
  const int64_t pid = BackendPid(**held);
  // Taken as a baseline because idle closes may have been counted before this point. While the
  // transaction holds the single allowed connection, no other one exists that could be closed.
  const auto closed_before = db->Stats().max_idle_closed;
  // A plain integer is enough: the thread writes it and the test reads it only after join, which
  // orders the two.
  int64_t waiter_pid = 0;
  std::thread waiter([&] { waiter_pid = BackendPid(*db); });
  while (db->Stats().wait_count < 1) std::this_thread::yield();
  EXPECT_FALSE((*held)->Commit());
  waiter.join();
  EXPECT_EQ(waiter_pid, pid);  // the same backend: no new connection
  auto s = StatsOnce(*db, [](const PoolStats& s) { return s.open == 0; });
  EXPECT_EQ(s.max_idle_closed, closed_before + 1);  // closed once its idle grace after the waiter was over
  EXPECT_EQ(s.open, 0);
}

// Callers that come in bursts: connections given back beyond the idle limit
// while nobody waits serve the next burst instead of new backends, and once
// no call comes the idle limit holds again without any call into the pool.
TEST(DBTest, ConnectionsBeyondTheIdleLimitServeTheNextBurst) {
  UR_REQUIRE_DATABASE(p);
  auto db = MustOpen(Options(p));  // the default single idle connection
  ASSERT_TRUE(db);
  // Holds three transactions at the same time, so they cannot share a connection, then commits
  // them together and returns the backends they ran on.
  auto burst = [&] {
    std::set<int64_t> pids;
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < 3; ++i) {
      auto t = db->Begin(Context());
      // The lambda returns a value, so a fatal ASSERT is not possible; it records the failure and
      // goes on with the transactions it already has.
      if (!t) {
        ADD_FAILURE() << t.error().Text();
        break;
      }
      pids.insert(BackendPid(**t));
      held.push_back(std::move(*t));
    }
    for (auto& t : held) EXPECT_FALSE(t->Commit());
    return pids;
  };
  const auto first = burst();
  const auto second = burst();
  // Ids are kept in a set, so a size of 3 means three different backends. The equality below then
  // says that the second burst ran on exactly those.
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(second, first);
  auto s = StatsOnce(*db, [](const PoolStats& s) { return s.idle <= 1; });
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  // Three connections less the one that may stay idle leaves two closed, once, after the second
  // burst. A close between the bursts would raise the count.
  EXPECT_EQ(s.max_idle_closed, 2);
}

// Many callers on a full pool: once it is warm, connections pass from one to
// the next without being closed and opened again (a release that finds nobody
// waiting keeps its connection for the idle grace), and never more are open
// than allowed.
TEST(DBTest, BusyPoolNeverReconnectsNorExceedsItsLimit) {
  UR_REQUIRE_DATABASE(p);
  testing_support::Watchdog dog("BusyPoolNeverReconnectsNorExceedsItsLimit", 60s);
  auto o = Options(p);
  o.pool.max_open = 8;  // and the default single idle connection
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  // Sums the three reasons for which the pool counts a closed connection, so the comparison covers
  // idle limit, idle time and lifetime together.
  auto closed = [&] {
    auto s = db->Stats();
    return s.max_idle_closed + s.max_idle_time_closed + s.max_lifetime_closed;
  };
  std::mutex mu;
  std::set<int64_t> pids;  // backends seen once warm
  std::atomic<bool> warm{false}, stop{false};
  std::atomic<int> started{0};
  std::atomic<int64_t> failures{0};
  std::vector<std::thread> callers;
  // Sixteen callers for eight connections keep about half of them waiting, so connections should
  // pass from caller to caller.
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&] {
      ++started;
      // Each thread gathers ids in a set of its own and merges it under the lock once at the end,
      // so the bookkeeping does not serialise the callers whose contention is being tested.
      std::set<int64_t> mine;
      while (!stop.load()) {
        // A statement that takes a moment, like a real one.
        auto r = db->Exec(Context(), "SELECT pg_backend_pid() FROM pg_sleep(0.02)");
        if (!r) {
          ++failures;
          continue;
        }
        // Backends seen during warm-up are left out, since connections may still be opened then.
        if (warm.load()) mine.insert(*r->Int64(0, 0));
      }
      std::lock_guard<std::mutex> lock(mu);
      pids.insert(mine.begin(), mine.end());
    });
  }
  while (started.load() < 16 || db->Stats().open < 8) std::this_thread::sleep_for(1ms);
  // Read only after all callers have started and eight connections are open, so closes during
  // start-up do not count against the run.
  const int64_t closed_warm = closed();
  warm = true;
  int most_open = 0;
  // Samples the open count about once a millisecond for two seconds and keeps the highest value.
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    most_open = std::max(most_open, db->Stats().open);
    std::this_thread::sleep_for(1ms);
  }
  // Read before the callers are told to stop: once they leave, connections go idle and are closed
  // quite properly, which would spoil the difference.
  const int64_t closed_run = closed();
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_open, 8);
  EXPECT_EQ(closed_run - closed_warm, 0);
  // Complements the close counter: a connection replaced after warm-up could show up as a ninth
  // id.
  EXPECT_LE(pids.size(), 8u);
  // Nobody calls any more: the idle limit holds again once the grace is over.
  auto s = StatsOnce(*db, [](const PoolStats& s) { return s.idle <= 1; });
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  // Proves that callers really did queue. Without any wait the earlier checks would say little
  // about a busy pool.
  EXPECT_GT(s.wait_count, 0);
}

TEST(DBTest, RecoversAfterTheServerEndsItsConnections) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  // The name marks this handle's sessions. The second handle does not carry it, so it can end them
  // without ending its own.
  o.params["application_name"] = "ur-terminate-me";
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context(), "SELECT 1"));
  auto admin = MustOpen(Options(p));
  ASSERT_TRUE(admin);
  auto k = admin->Exec(Context(),
                       "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
                       {std::string("ur-terminate-me")});
  ASSERT_TRUE(k) << k.error().Text();
  // Exactly one session matches: the connection left idle in the pool by the statement above.
  EXPECT_EQ(*k->Int64(0, 0), 1);
  // Give the server a moment to close the socket.
  for (int i = 0; i < 100 && Count(*admin, "pg_stat_activity WHERE application_name = 'ur-terminate-me'") > 0; ++i)
    std::this_thread::sleep_for(10ms);
  // The pool still holds a connection whose server side is gone. The caller must get a result, not
  // the broken connection's error.
  auto r = db->Exec(Context(), "SELECT 2");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text(0, 0), "2");
}

TEST(DBTest, CancelledContextEndsAStatement) {
  UR_REQUIRE_DATABASE(p);
  auto db = MustOpen(Options(p));
  ASSERT_TRUE(db);
  // One clock covers both halves. Each statement would sleep for 30 s, so ending within 10 s shows
  // that neither ran to its end.
  auto start = std::chrono::steady_clock::now();
  {
    // First half: the context's own deadline ends the statement, and the error must be
    // recognisable as a passed deadline.
    auto [ctx, cancel] = Context().WithTimeout(150ms);
    auto r = db->Exec(ctx, "SELECT pg_sleep(30)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded())) << r.error().Text();
  }
  {
    // Second half: another thread cancels while the statement runs, and the error must be
    // Canceled, not DeadlineExceeded.
    auto [ctx, cancel] = Context().WithCancel();
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto r = db->Exec(ctx, "SELECT pg_sleep(30)");
    // Joined before the fatal check below: ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the process.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The connection is still good afterwards.
  EXPECT_TRUE(db->Exec(Context(), "SELECT 1"));
}

// A thread that cancels after a short while; join it.
std::thread CancelAfter(CancelFunc cancel, std::chrono::microseconds after) {
  return std::thread([cancel = std::move(cancel), after] {
    std::this_thread::sleep_for(after);
    cancel();
  });
}

// A pool of one connection.
DBPtr OpenSingle(const testing_support::PgParams& p) {
  // With one connection, consecutive statements must share it, and an open transaction keeps
  // everybody else waiting.
  auto o = Options(p);
  o.pool.max_open = 1;
  return MustOpen(o);
}

// Waiters on an exhausted pool whose contexts are cancelled at random moments
// (also while they start to wait) all return.
TEST(DBTest, ExhaustedPoolWaitersCancelledAtRandomAllReturn) {
  UR_REQUIRE_DATABASE(p);
  testing_support::Watchdog dog("ExhaustedPoolWaitersCancelledAtRandomAllReturn", 60s);
  auto db = OpenSingle(p);
  ASSERT_TRUE(db);
  // Holds the single connection until the waiters are done, so none of their statements can
  // succeed and each must end through its cancel.
  auto held = db->Begin(Context());
  ASSERT_TRUE(held);
  std::vector<std::thread> waiters;
  std::atomic<int> returned{0};
  for (int w = 0; w < 8; ++w) {
    waiters.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        auto [ctx, cancel] = Context().WithCancel();
        // Spreads the delays over 0 to 49 microseconds without a random source: w = 1 and i = 4
        // give 7 + 52 = 59, so 9. Some cancels come before the wait begins, others during it.
        std::thread canceller = CancelAfter(cancel, std::chrono::microseconds((w * 7 + i * 13) % 50));
        auto r = db->Exec(ctx, "SELECT 1");
        // Not a fatal check, because the canceller must still be joined below.
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().Text();
        }
        canceller.join();
        ++returned;
      }
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(returned.load(), 8 * 40);
  EXPECT_FALSE((*held)->Commit());
  EXPECT_TRUE(db->Exec(Context(), "SELECT 1"));
  EXPECT_EQ(db->Stats().in_use, 0);
}

// A cancel that comes as a statement ends never reaches the next statement on
// the same (single) connection.
TEST(DBTest, CancelNeverReachesTheNextStatement) {
  UR_REQUIRE_DATABASE(p);
  testing_support::Watchdog dog("CancelNeverReachesTheNextStatement", 120s);
  auto db = OpenSingle(p);
  ASSERT_TRUE(db);
  int cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context().WithCancel();
    // Delays run from 0 to 1999 microseconds around a statement of about one millisecond: i = 54
    // gives 1998 and i = 55 gives 2035, so 35. Cancels thus land before, during and after the
    // statement's end.
    std::thread canceller = CancelAfter(cancel, std::chrono::microseconds((i * 37) % 2000));
    auto r = db->Exec(ctx, "SELECT pg_sleep(0.001)");
    // Either outcome is right for this statement; only the one after it must be untouched.
    if (!r) ++cancelled;
    // The cancel may still be on its way here.
    auto next = db->Exec(Context(), "SELECT pg_sleep(0.01)");
    // Joined before the fatal check, for a return with the thread still joinable would end the
    // process.
    canceller.join();
    ASSERT_TRUE(next) << "try " << i << ": " << next.error().Text();
  }
  // Guards the test itself: if no cancel had ever hit a running statement, the race would not have
  // been tried.
  EXPECT_GT(cancelled, 0);
  EXPECT_LE(db->Stats().open, 1);
}

// COMMIT waits no longer than the end-of-transaction grace; what it would
// have written is not there afterwards.
TEST(DBTest, StalledCommitEndsAtItsGraceDeadline) {
  UR_REQUIRE_DATABASE(p);
  testing_support::Watchdog dog("StalledCommitEndsAtItsGraceDeadline", 60s);
  auto o = Options(p);
  // Far shorter than the trigger's 30 s sleep, so the grace decides when COMMIT ends.
  o.end_grace = 200ms;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  // The constraint trigger is initially deferred, so it fires at COMMIT and not at INSERT. That
  // makes the insert quick and puts the 30 s sleep inside the COMMIT.
  ASSERT_FALSE(db->ExecScript(Context(), R"(
    CREATE TABLE stall_commit (id int);
    CREATE FUNCTION stall_commit_fn() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN PERFORM pg_sleep(30); RETURN NULL; END $$;
    CREATE CONSTRAINT TRIGGER stall_commit_tr AFTER INSERT ON stall_commit
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION stall_commit_fn();
  )"));
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO stall_commit VALUES (1)"));
  auto start = std::chrono::steady_clock::now();
  Error err = (*tx)->Commit();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Text();
  // COMMIT must be given its full grace and not be cut off early; the upper bound leaves room for
  // the cancel to take effect but stays well below the sleep.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(Count(*db, "stall_commit"), 0);
  EXPECT_EQ(db->Stats().in_use, 0);
}

// A seam that throws at ROLLBACK does not escape the transaction's destructor,
// and the connection still goes back.
TEST(DBTest, ThrowingSeamDoesNotEscapeTheTransactionDestructor) {
  UR_REQUIRE_DATABASE(p);
  struct Thrower final : StatementSeam {
    Error Intercept(const Context&, Tx*, std::string_view sql, const Args&) override {
      // Only the rollback throws, so BEGIN and the statement pass normally and the exception
      // arises while the transaction is being destroyed. An exception leaving a destructor would
      // terminate the process.
      if (sql == "ROLLBACK") throw std::runtime_error("seam fault");
      return {};
    }
  };
  auto o = Options(p);
  o.seam = std::make_shared<Thrower>();
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  {
    // Neither committed nor rolled back here: leaving the block destroys the transaction while it
    // is open, and its destructor does the rollback.
    auto tx = db->Begin(Context());
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(Context(), "SELECT 1"));
  }
  EXPECT_EQ(db->Stats().in_use, 0);
  EXPECT_TRUE(db->Exec(Context(), "SELECT 1"));
}

TEST(DBDeathTest, QueryTargetUsedAfterItsTransactionEndedAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#endif
  UR_REQUIRE_DATABASE(p);
  // In this style the child process runs the test binary afresh up to the death check instead of
  // continuing from a bare fork, which matters when threads may exist. The child therefore opens
  // its own handle and transaction first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto db = MustOpen(Options(p));
  ASSERT_TRUE(db);
  ExecutorRef kept;
  ASSERT_FALSE(db->Transaction(Context(), [&](Executor& tx) -> Error {
    // The conversion from a pointer also takes the transaction's liveness token, and the reference
    // shares it. This is what lets it notice the end after the object itself is gone.
    kept = &tx;
    EXPECT_TRUE(kept->InTransaction());
    return {};
  }));
  EXPECT_DEATH((void)kept->InTransaction(), "used after the transaction ended");
  // The handle's token is still true, so the same checked access goes through.
  ExecutorRef handle = db.get();
  EXPECT_FALSE(handle->InTransaction());
}

TEST(DBTest, SqlLogShowsTextWithPlaceholdersNeverValues) {
  UR_REQUIRE_DATABASE(p);
  testing_support::LogCapture logs;
  auto o = Options(p);
  // With show_sql off, only statements slower than 50 ms and failing ones are written.
  o.sql_log = NewSqlLogger({lib::log::NewForSubModule("db/DatabaseService"), /*show_sql=*/false, 50ms});
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context(), "SELECT $1::text", {std::string("secret-value")}));
  // The quick statement leaves no line, so the two lines expected below belong to the next two
  // statements.
  EXPECT_TRUE(logs.Lines().empty());
  // Sleeps 60 ms, just over the 50 ms threshold, and so produces the slow line.
  ASSERT_TRUE(db->Exec(Context(), "SELECT pg_sleep(0.06), $1::text", {std::string("secret-value")}));
  // The server quotes the offending value in its message for a failed integer cast. The log line
  // must keep the message but not the value.
  ASSERT_FALSE(db->Exec(Context(), "SELECT $1::int", {std::string("secret-value")}));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("SLOW SQL >= 50ms\n["), std::string::npos) << lines[0].message;
  EXPECT_NE(lines[0].message.find("ms] [rows:1] SELECT pg_sleep(0.06), $1::text"), std::string::npos);
  EXPECT_NE(lines[1].message.find("invalid input syntax"), std::string::npos);
  EXPECT_NE(lines[1].message.find("] SELECT $1::int"), std::string::npos);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, lib::log::Level::kWarning);
    EXPECT_EQ(l.message.find("secret-value"), std::string::npos) << l.message;
  }
}


// The race-test gate: a check-then-write without a row lock lets both writers
// win; with FOR UPDATE the second waits for the first and sees its holder.
TEST(StatementGateTest, ShowsACheckThenWriteRaceAndItsLock) {
  UR_REQUIRE_DATABASE(p);
  testing_support::Watchdog dog("StatementGateTest", 30s);
  for (bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "FOR UPDATE" : "no lock");
    auto gate = std::make_shared<testing_support::StatementGate>();
    auto o = Options(p);
    o.seam = gate;
    auto db = MustOpen(o);
    ASSERT_TRUE(db);
    // The loop runs twice on the same database, so the table left by the first round is dropped
    // before it is made again.
    ASSERT_FALSE(db->ExecScript(Context(), "DROP TABLE IF EXISTS gate_t; CREATE TABLE gate_t (k text, holder text); "
                                           "INSERT INTO gate_t VALUES ('a', '')"));
    std::string check = std::string("SELECT holder FROM gate_t WHERE k = 'a'") + (lock ? " FOR UPDATE" : "");
    // The check-then-write under test: reads the holder and writes its own name only if the field
    // is empty. Returns whether it wrote; finding a holder is no error, and that transaction
    // commits with nothing changed.
    auto claim = [&](const std::string& me) {
      bool won = false;
      Error err = db->Transaction(Context(), [&](Executor& tx) -> Error {
        auto r = tx.Exec(Context(), check);
        if (!r) return r.error();
        if (!r->Text(0, 0).empty()) return {};
        auto u = tx.Exec(Context(), "UPDATE gate_t SET holder = $1 WHERE k = 'a'", {me});
        if (!u) return u.error();
        won = true;
        return {};
      });
      EXPECT_FALSE(err) << err.Text();
      return won;
    };
    gate->Arm("UPDATE", "gate_t");
    std::atomic<bool> firstWon{false}, secondWon{false}, secondDone{false};
    std::thread first([&] { firstWon = claim("one"); });
    // From here the first writer has read an empty holder and stands before its UPDATE, the gap in
    // which the second one is let loose.
    ASSERT_TRUE(gate->WaitHeld());
    std::thread second([&] {
      secondWon = claim("two");
      secondDone = true;
    });
    EXPECT_TRUE(testing_support::WaitDoneOrBlocked(*db, [&] { return secondDone.load(); }));
    // Without the lock the second writer also reads an empty holder, writes "two" and commits
    // while the first is held. With FOR UPDATE it is stuck in its SELECT, since the first
    // transaction owns the row lock.
    EXPECT_EQ(secondDone.load(), !lock) << "the lock parks the second writer";
    gate->Release();
    first.join();
    second.join();
    EXPECT_TRUE(firstWon.load());
    // Without the lock the first writer's UPDATE then overwrites "two", and both believe they won.
    // With it, the second SELECT continues after the first COMMIT, reads "one" and writes nothing.
    EXPECT_EQ(secondWon.load(), !lock);
  }
}

// How many statements of this text the session of e holds prepared, and how
// often they ran by name.
struct PreparedUse {
  // The -1 defaults mean that the figures could not be read, which differs from 0, a statement not
  // held or not run.
  int64_t held = -1;
  int64_t runs = -1;
};
// The catalog view lists the current session's statements only, so on the handle this is
// meaningful with a pool of one connection. The text must match exactly. The sum over no rows is
// null, hence the coalesce, and the cast brings the numeric sum back to an integer.
PreparedUse Prepared(Executor& e, const std::string& sql) {
  auto r = e.Exec(Context(),
                  "SELECT count(*), coalesce(sum(generic_plans + custom_plans), 0)::bigint FROM pg_prepared_statements "
                  "WHERE statement = $1",
                  {sql});
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  return {*r->Int64(0, 0), *r->Int64(0, 1)};
}

// Ends the server side of every connection of the application name.
void Terminate(DB& admin, const std::string& app) {
  // The caller passes a handle with another application name, or it would end its own session too.
  auto k = admin.Exec(Context(), "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
                      {app});
  ASSERT_TRUE(k) << k.error().Text();
  // Waits up to 100 times 10 ms, about a second, for the sessions to vanish, so that the next
  // statement meets a connection that is really closed.
  for (int i = 0; i < 100 && Count(admin, "pg_stat_activity WHERE application_name = '" + app + "'") > 0; ++i)
    std::this_thread::sleep_for(10ms);
}

TEST(DBTest, PreparedOncePerConnectionAndAgainOnANewOne) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  // One connection means one session, so the counts read through the handle describe the session
  // the statements ran on.
  o.pool.max_open = 1;
  o.params["application_name"] = "ur-prepared";
  auto db = MustOpen(o);
  auto admin = MustOpen(Options(p));
  ASSERT_TRUE(db && admin);
  const std::string sql = "SELECT $1::bigint * 2";
  for (int64_t i = 1; i <= 4; ++i) {
    // Either result form runs by the same prepared statement.
    auto r = db->Exec(Context(), sql, {i}, StatementOptions{.binary = i % 2 == 0, .prepare = true});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r->Int64(0, 0), 2 * i);
  }
  auto use = Prepared(*db, sql);
  // One prepared statement for four runs: the text and binary results share it, as the result form
  // is chosen when it is run.
  EXPECT_EQ(use.held, 1);
  EXPECT_EQ(use.runs, 4);
  // Inside a transaction the connection's statement serves too.
  ASSERT_FALSE(db->Transaction(Context(), [&](Executor& tx) -> Error {
    auto r = tx.Exec(Context(), sql, {int64_t{7}}, StatementOptions{.prepare = true});
    if (!r) return r.error();
    EXPECT_EQ(*r->Int64(0, 0), 14);
    return {};
  }));
  // Four runs before and one inside the transaction make five on the same prepared statement.
  EXPECT_EQ(Prepared(*db, sql).runs, 5);

  const int64_t before = BackendPid(*db);
  Terminate(*admin, "ur-prepared");
  // The new session holds no prepared statements, so running by the old name would fail; the
  // handle has to know that this connection has not prepared the text yet.
  auto r = db->Exec(Context(), sql, {int64_t{21}}, StatementOptions{.prepare = true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r->Int64(0, 0), 42);
  EXPECT_NE(BackendPid(*db), before);
  use = Prepared(*db, sql);
  EXPECT_EQ(use.held, 1);
  // The counter belongs to the session, so it starts again: one run, not six.
  EXPECT_EQ(use.runs, 1);
}

// A statement with a list argument is never prepared: each run is planned
// for its own list, not by a generic plan made for a list of unknown length.
TEST(DBTest, StatementsWithAListArgumentArePlannedForTheirList) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  o.pool.max_open = 1;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  const std::string texts = "SELECT count(*) FROM unnest($1::text[]) v WHERE v <> $2";
  const std::string ints = "SELECT count(*) FROM unnest($1::bigint[])";
  // Seven runs go past the five that PostgreSQL plans individually before it considers a generic
  // plan. The first run passes an empty list.
  for (int i = 0; i < 7; ++i) {
    // The list holds i copies of "a", none equal to "b", so the count must be i: three copies give
    // 3.
    auto t = db->Exec(Context(), texts, {TextArray(static_cast<size_t>(i), "a"), std::string("b")},
                      StatementOptions{.binary = true, .prepare = true});
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t->Int64(0, 0), i);
    auto n = db->Exec(Context(), ints, {IntArray(static_cast<size_t>(i), 7)}, StatementOptions{.prepare = true});
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n->Int64(0, 0), i);
  }
  // The statements asked for prepare but not for prepare_short_lists, so even the lists of 0 to 6
  // values kept them plain.
  EXPECT_EQ(Prepared(*db, texts).held, 0);
  EXPECT_EQ(Prepared(*db, ints).held, 0);
}

// Asked for, a statement whose lists are short is prepared and run by name
// past the runs that would turn it to its generic plan; given a longer list
// the same text runs plain. Either way it reads the rows the list selects.
TEST(DBTest, ShortListsArePreparedLongOnesPlannedForTheirList) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  o.pool.max_open = 1;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  const StatementOptions how{.binary = true, .prepare = true, .prepare_short_lists = true};
  // The second parameter is 0, below every g, so it filters nothing and only adds a plain argument
  // beside the list.
  const std::string texts = "SELECT count(*) FROM generate_series(1, 40) g WHERE g::text = ANY($1::text[]) AND g > $2";
  const std::string ints = "SELECT count(*) FROM generate_series(1, 40) g WHERE g = ANY($1::bigint[])";
  // Passes the values 1 to n against a series of 1 to 40, so the count is the smaller of n and 40:
  // 11 values give 11, and 100000 values give 40.
  auto run = [&](size_t n) {
    TextArray t;
    IntArray v;
    for (size_t i = 1; i <= n; ++i) {
      t.push_back(std::to_string(i));
      v.push_back(static_cast<int64_t>(i));
    }
    auto a = db->Exec(Context(), texts, {t, int64_t{0}}, how);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(*a->Int64(0, 0), static_cast<int64_t>(std::min<size_t>(n, 40))) << n;
    auto b = db->Exec(Context(), ints, {v}, how);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*b->Int64(0, 0), static_cast<int64_t>(std::min<size_t>(n, 40))) << n;
  };
  for (size_t n = 0; n <= kPreparedListMax; ++n) run(n);
  // Lengths 0 to 10 inclusive make 11 runs; the empty list counts as a short one.
  const auto runs = static_cast<int64_t>(kPreparedListMax + 1);
  EXPECT_EQ(Prepared(*db, texts).held, 1);
  EXPECT_EQ(Prepared(*db, texts).runs, runs);
  EXPECT_EQ(Prepared(*db, ints).runs, runs);
  // One past the bound, and a long list: plain, the prepared one unused.
  run(kPreparedListMax + 1);
  run(100000);
  // Still 11: the two longer lists were answered correctly above without touching the prepared
  // statement.
  EXPECT_EQ(Prepared(*db, texts).runs, runs);
  EXPECT_EQ(Prepared(*db, ints).runs, runs);
}

// A statement the session lost or whose plan went stale is prepared again,
// and answers as the plain statement does.
TEST(DBTest, LostOrStalePreparedStatementsArePreparedAgain) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  o.pool.max_open = 1;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE prep_t (v integer)"));
  ASSERT_TRUE(db->Exec(Context(), "INSERT INTO prep_t VALUES (5)"));
  const std::string sql = "SELECT v FROM prep_t WHERE v > $1";
  const StatementOptions how{.prepare = true};
  // One way to make a prepared statement unusable behind the handle's back. The cases share one
  // table and one connection and run in order.
  struct Case {
    std::string name;
    std::function<void()> lose;
  };
  std::vector<Case> cases = {
      {"prepared in a transaction rolled back",
       [&] {
         auto tx = db->Begin(Context());
         ASSERT_TRUE(tx);
         // Prepares a second text for the first time inside the transaction, so that after the
         // rollback the handle's idea of what is prepared must still agree with the session's.
         ASSERT_TRUE((*tx)->Exec(Context(), sql + " AND TRUE", {int64_t{0}}, how));
         ASSERT_FALSE((*tx)->Rollback());
       }},
      {"deallocated by the session", [&] { ASSERT_FALSE(db->ExecScript(Context(), "DEALLOCATE ALL")); }},
      {"result type changed by the table",
       [&] { ASSERT_TRUE(db->Exec(Context(), "ALTER TABLE prep_t ALTER v TYPE bigint")); }},
  };
  // Makes sure the statement is prepared on the connection before the case takes it away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec(Context(), sql, {int64_t{0}}, how));
    c.lose();
    // Both texts are tried after each case, as the second is the one first prepared in the rolled
    // back transaction.
    for (const std::string& text : {sql, sql + " AND TRUE"}) {
      auto r = db->Exec(Context(), text, {int64_t{0}}, how);
      ASSERT_TRUE(r) << text << ": " << r.error().Text();
      ASSERT_EQ(r->Rows(), 1);
      // The value is the same whether the column is integer or, after the last case, bigint.
      EXPECT_EQ(*r->Int64(0, 0), 5);
    }
  }
}

// A statement that cannot be prepared gives the error the plain statement
// gives, inside a transaction and outside.
TEST(DBTest, FailedPrepareGivesThePlainStatementsError) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  o.pool.max_open = 1;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  struct Case {
    std::string sql;
    Args args;
  };
  // The first two cannot be parsed against the schema and so fail at the prepare; the third is a
  // valid statement that fails on its value.
  const std::vector<Case> cases = {
      {"SELECT no_such_column", {}},
      {"SELECT * FROM no_such_table WHERE id = $1", {int64_t{1}}},
      {"SELECT $1::int", {std::string("not a number")}},
  };
  // Returns the error's text, so the prepared and the plain run can be compared word for word.
  auto run = [&](Executor& e, const Case& c, bool prepare) {
    auto r = e.Exec(Context(), c.sql, c.args, StatementOptions{.prepare = prepare});
    EXPECT_FALSE(r) << c.sql;
    return r ? std::string() : r.error().Text();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(*db, c, true), run(*db, c, false)) << c.sql;
    // Indexed by the flag: 0 holds the plain statement's error and 1 the prepared one's.
    std::string in_tx[2];
    for (bool prepare : {false, true}) {
      IgnoreError(db->Transaction(Context(),
                                  [&](Executor& tx) -> Error {
                                    in_tx[prepare] = run(tx, c, prepare);
                                    // The transaction is over either way.
                                    auto next = tx.Exec(Context(), "SELECT 1");
                                    // 25P02 is the server's code for a statement in an aborted
                                    // transaction. A next statement that succeeds yields "" and
                                    // fails the comparison. This state is also why a failed
                                    // prepare cannot fall back to the plain statement here.
                                    EXPECT_EQ(next ? "" : SqlState(next.error()), "25P02") << c.sql;
                                    return NewError("roll back");
                                  }),
                  "the case's own error is what the test reads");
    }
    EXPECT_EQ(in_tx[1], in_tx[0]) << c.sql;
  }
  // After the failures the connection must still prepare and run a good statement, and must hold
  // none for the failed text.
  ASSERT_TRUE(db->Exec(Context(), "SELECT 1", {}, StatementOptions{.prepare = true}));
  EXPECT_EQ(Prepared(*db, "SELECT no_such_column").held, 0);
}

// Many distinct statements on one connection: the oldest are given up, and
// every statement answers right, inside a transaction too.
TEST(DBTest, PreparedStatementsPerConnectionAreBounded) {
  UR_REQUIRE_DATABASE(p);
  auto o = Options(p);
  o.pool.max_open = 1;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  // A different constant makes a different text, so each i needs a prepared statement of its own.
  auto text = [](int i) { return "SELECT $1::bigint + " + std::to_string(i); };
  for (int i = 0; i < 300; ++i) {
    auto r = db->Exec(Context(), text(i), {int64_t{1}}, StatementOptions{.prepare = true});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r->Int64(0, 0), 1 + i);
  }
  auto held = db->Exec(Context(), "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(held);
  // 300 distinct texts against a bound of 256, so at least 44 must have been given up. The count
  // comes from the server, which shows that they were released there and not merely forgotten by
  // the handle.
  EXPECT_LE(*held->Int64(0, 0), 256);
  EXPECT_EQ(Prepared(*db, text(299)).held, 1);
  // The first text is the oldest and has gone, while the last one is still held.
  EXPECT_EQ(Prepared(*db, text(0)).held, 0);
  ASSERT_FALSE(db->Transaction(Context(), [&](Executor& tx) -> Error {
    // Ten more new texts with a transaction open, where a single failing statement, including one
    // sent to make room, would abort the rest.
    for (int i = 300; i < 310; ++i) {
      auto r = tx.Exec(Context(), text(i), {int64_t{1}}, StatementOptions{.prepare = true});
      if (!r) return r.error();
      EXPECT_EQ(*r->Int64(0, 0), 1 + i);
    }
    return {};
  }));
}

}  // namespace
}  // namespace lib::pg
