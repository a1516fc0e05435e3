/*
 * Checks the hook driver alone, then as the statement seam of a real PostgreSQL handle. The
 * fixture shares driver_ with the handle it opens; functions attached to the driver record, refuse
 * or run statements, and the tests compare what those functions saw with the rows left in table k.
 * Functions are attached before Open, whose own CREATE TABLE passes through the seam too, so tests
 * that record drop what they have gathered before the steps they check.
 */
#include "lib/db_hook/hook_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "testing/postgres.h"
#include "testing/watchdog.h"

namespace lib::db_hook {
namespace {

TEST(HookDriverTest, RunsInAttachOrderAndStopsAtTheFirstRefusal) {
  std::vector<std::string> calls;
  HookDriver d;
  EXPECT_FALSE(d.Intercept(Context(), nullptr, "SELECT 1", {}));  // an empty list lets everything pass
  EXPECT_FALSE(d.WantsTransaction(Context(), "INSERT", {}));      // and asks for no transaction
  d.AttachIntercept([&](const Context&, pg::Tx*, std::string_view sql, const pg::Args&) {
    // Noted before the verdict, so a refused text still shows up here; the missing "second DELETE"
    // is what proves the stop.
    calls.push_back("first " + std::string(sql));
    return sql == "DELETE" ? NewError("no deletes") : Error();
  });
  d.AttachIntercept([&](const Context&, pg::Tx*, std::string_view sql, const pg::Args&) {
    calls.push_back("second " + std::string(sql));
    return Error();
  });
  EXPECT_FALSE(d.Intercept(Context(), nullptr, "INSERT", {}));
  EXPECT_EQ(d.Intercept(Context(), nullptr, "DELETE", {}).Text(), "no deletes");
  EXPECT_EQ(calls, (std::vector<std::string>{"first INSERT", "second INSERT", "first DELETE"}));

  d.AttachWantsTransaction([](const Context&, std::string_view sql, const pg::Args&) { return sql == "A"; });
  // "B" gets a yes only if the driver goes on asking after the first predicate has said no.
  d.AttachWantsTransaction([](const Context&, std::string_view sql, const pg::Args&) { return sql == "B"; });
  EXPECT_TRUE(d.WantsTransaction(Context(), "A", {}));
  EXPECT_TRUE(d.WantsTransaction(Context(), "B", {}));
  EXPECT_FALSE(d.WantsTransaction(Context(), "C", {}));
}

// Key for a name that tests put in a context, so that a recording tells which context a statement
// came with.
const ContextKey<std::string> kWho;

// What the seam saw of one statement.
struct Seen {
  std::string sql;
  // Only compared and tested for null, never followed, because recordings are read after the
  // transaction has ended.
  pg::Tx* tx;
  std::string who;
  bool operator==(const Seen&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The
// transaction shows only as present or absent, so two entries that differ just in the pointer can
// print alike.
void PrintTo(const Seen& s, std::ostream* os) { *os << s.sql << "@" << s.who << (s.tx ? " in tx" : ""); }

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      // Both macros return from SetUp and keep the test body from running, so params_ is never
      // filled from an empty result. A missing database is a failure only where one is required.
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP();
    }
    params_ = *p;
  }

  // Opens a handle whose seam is driver_, with one table k (unique) made before.
  pg::DBPtr Open(int max_open = 8) {
    pg::DBOptions o;
    o.params = {{"host", params_.host}, {"port", params_.port}, {"user", params_.user}, {"dbname", params_.dbname}};
    o.pool.max_open = max_open;
    o.seam = driver_;
    auto db = pg::DB::Open(Context(), o);
    // EXPECT and a null return are used because the ASSERT macros need a function returning void;
    // callers stop on the null with ASSERT_TRUE(db).
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return nullptr;
    // Leaves rows of an existing table alone, so the exact row counts in the tests rely on
    // TestDatabase giving a database where k is missing or empty.
    EXPECT_TRUE((*db)->Exec(Context(), "CREATE TABLE IF NOT EXISTS k (v text PRIMARY KEY)"));
    return *db;
  }
  // Records every statement; refuses the one starting with refuse_.
  void Record() {
    driver_->AttachIntercept([this](const Context& ctx, pg::Tx* tx, std::string_view sql, const pg::Args&) {
      const std::string* w = ctx.Value(kWho);
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the refusal is decided, so refused statements appear in the list as well.
      // "-" stands for a context without a name.
      seen_.push_back({std::string(sql), tx, w ? *w : "-"});
      // Every text starts with the empty string, so without the first check an unset refuse_ would
      // refuse everything.
      if (!refuse_.empty() && sql.starts_with(refuse_)) return Errorf("refused %s", refuse_);
      return Error();
    });
  }
  std::vector<Seen> Take() {
    // Hands over the list and leaves an empty one, so each call returns only what was seen since
    // the last.
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(seen_, {});
  }
  // Takes an Executor so that it can count through the handle or from inside a transaction. The
  // count is itself a statement and passes through the seam, adding an entry when recording is on.
  // A failed query gives -1, which no real count equals.
  static int64_t Rows(pg::Executor& db) {
    auto r = db.Exec(Context(), "SELECT count(*) FROM k");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->Int64(0, 0) : -1;
  }

  testing_support::PgParams params_;
  HookDriverPtr driver_ = NewHookDriver();
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string refuse_;
};

TEST_F(SeamTest, EmptyListBehavesAsNoSeam) {
  auto db = Open();
  ASSERT_TRUE(db);
  auto r = db->Exec(Context(), "INSERT INTO k VALUES ($1) RETURNING v", {std::string("a")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text(0, 0), "a");
  EXPECT_FALSE(db->Transaction(Context(), [](pg::Executor& tx) -> Error {
    auto r = tx.Exec(Context(), "INSERT INTO k VALUES ($1)", {std::string("b")});
    return r ? Error() : r.error();
  }));
  EXPECT_FALSE(db->ExecScript(Context(), "INSERT INTO k VALUES ('c'); INSERT INTO k VALUES ('d')"));
  // One row from the plain statement, one from the transaction and two from the script.
  EXPECT_EQ(Rows(*db), 4);
  auto dup = db->Exec(Context(), "INSERT INTO k VALUES ($1)", {std::string("a")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(pg::SqlState(dup.error()), pg::kUniqueViolation);
}

TEST_F(SeamTest, FunctionsRunInOrderAndARefusalStopsTheRest) {
  std::vector<std::string> calls;
  driver_->AttachIntercept([&](const Context&, pg::Tx*, std::string_view sql, const pg::Args&) {
    calls.push_back("first");
    // Only inserts are refused, so the CREATE TABLE in Open and the later counts still pass.
    return sql.starts_with("INSERT") ? NewError("no inserts") : Error();
  });
  driver_->AttachIntercept([&](const Context&, pg::Tx*, std::string_view, const pg::Args&) {
    calls.push_back("second");
    return Error();
  });
  auto db = Open();
  ASSERT_TRUE(db);
  calls.clear();
  ASSERT_TRUE(db->Exec(Context(), "SELECT 1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  calls.clear();
  auto r = db->Exec(Context(), "INSERT INTO k VALUES ($1)", {std::string("a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no inserts");
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  EXPECT_EQ(Rows(*db), 0);
}

TEST_F(SeamTest, RefusedBeginAndCommit) {
  Record();
  auto db = Open();
  ASSERT_TRUE(db);
  Take();

  refuse_ = "BEGIN";
  bool ran = false;
  Error err = db->Transaction(Context(), [&](pg::Executor&) -> Error {
    ran = true;
    return {};
  });
  EXPECT_EQ(err.Text(), "refused BEGIN");
  EXPECT_FALSE(ran);
  // A refused BEGIN must not leave a connection checked out of the pool.
  EXPECT_EQ(db->Stats().in_use, 0);
  EXPECT_EQ(Take(), (std::vector<Seen>{{"BEGIN", nullptr, "-"}}));

  refuse_ = "COMMIT";
  err = db->Transaction(Context(), [&](pg::Executor& tx) -> Error {
    auto r = tx.Exec(Context(), "INSERT INTO k VALUES ($1)", {std::string("a")});
    return r ? Error() : r.error();
  });
  EXPECT_EQ(err.Text(), "refused COMMIT");
  refuse_.clear();
  // The INSERT itself had succeeded, so zero rows show that refusing COMMIT undid it.
  EXPECT_EQ(Rows(*db), 0);
  // No ROLLBACK is shown after a refused COMMIT.
  auto seen = Take();
  // BEGIN, INSERT, COMMIT, and then the count made by Rows above.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].sql, "COMMIT");
  EXPECT_EQ(seen[3].sql, "SELECT count(*) FROM k");
}

// COMMIT and ROLLBACK carry the context of BEGIN and the transaction that
// its statements carried; BEGIN and statements outside carry none.
TEST_F(SeamTest, EndsCarryTheContextOfBeginAndTheTransaction) {
  Record();
  auto db = Open();
  ASSERT_TRUE(db);
  Take();
  const Context req = Context().WithValue(kWho, std::string("req"));
  const Context other = Context().WithValue(kWho, std::string("other"));
  for (bool commit : {true, false}) {
    auto tx = db->Begin(req);
    ASSERT_TRUE(tx);
    pg::Tx* t = tx->get();
    // Run with a different context on purpose: if the end took the context of the latest
    // statement, it would be recorded as "other" and not "req".
    ASSERT_TRUE((*tx)->Exec(other, "SELECT 1"));
    ASSERT_FALSE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_EQ(Take(), (std::vector<Seen>{{"BEGIN", nullptr, "req"},
                                         {"SELECT 1", t, "other"},
                                         {commit ? "COMMIT" : "ROLLBACK", t, "req"}}));
  }
  ASSERT_TRUE(db->Exec(other, "SELECT 2"));
  EXPECT_EQ(Take(), (std::vector<Seen>{{"SELECT 2", nullptr, "other"}}));
}

// A function may run statements on the transaction it is handed: at COMMIT
// they see the transaction's own uncommitted row.
TEST_F(SeamTest, StatementsOnTheHandedTransactionSeeItsRows) {
  testing_support::Watchdog dog("StatementsOnTheHandedTransactionSeeItsRows", std::chrono::seconds(60));
  int64_t inside = -1, outside = -1;
  pg::DBPtr db;
  driver_->AttachIntercept([&](const Context& ctx, pg::Tx* tx, std::string_view sql, const pg::Args&) {
    // The counts below come back into this function, and this check lets them pass at once, which
    // ends the recursion. It also keeps db from being used during Open, when it is still null.
    if (sql != "COMMIT" || !tx) return Error();
    inside = Rows(*tx);
    // Goes through the handle and so uses another connection, which cannot see the uncommitted
    // row: 0 here against 1 inside.
    outside = Rows(*db);
    return Error();
  });
  db = Open();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Transaction(Context(), [](pg::Executor& tx) -> Error {
    auto r = tx.Exec(Context(), "INSERT INTO k VALUES ($1)", {std::string("a")});
    return r ? Error() : r.error();
  }));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(Rows(*db), 1);
}

// A statement outside a transaction is shown before its connection is taken:
// with a pool of one, a function's own statement on the handle does not wait
// for the caller's.
TEST_F(SeamTest, AStatementOfTheSeamOutsideATransactionNeverWaitsForTheCallers) {
  testing_support::Watchdog dog("AStatementOfTheSeamOutsideATransactionNeverWaitsForTheCallers",
                                std::chrono::seconds(60));
  pg::DBPtr db;
  int64_t before = -1;
  driver_->AttachIntercept([&](const Context&, pg::Tx* tx, std::string_view sql, const pg::Args&) {
    // The count starts with SELECT, so it does not set off another count. The CREATE TABLE in Open
    // is skipped too, while db is still null.
    if (!tx && sql.starts_with("INSERT")) before = Rows(*db);
    return Error();
  });
  db = Open(/*max_open=*/1);
  ASSERT_TRUE(db);
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO k VALUES ($1)", {std::string("a")}));
  // The function ran before the INSERT was sent, so it counted no rows.
  EXPECT_EQ(before, 0);
}

// With WantsTransaction true a single statement runs as BEGIN, itself, COMMIT.
TEST_F(SeamTest, OneStatementTransactions) {
  Record();
  std::atomic<int> asked{0};
  // Says yes to inserts only, so the counts made by Rows run as plain statements without a BEGIN.
  driver_->AttachWantsTransaction([&](const Context&, std::string_view sql, const pg::Args&) {
    ++asked;
    return sql.starts_with("INSERT");
  });
  auto db = Open();
  ASSERT_TRUE(db);
  Take();
  const Context req = Context().WithValue(kWho, std::string("req"));

  auto r = db->Exec(req, "INSERT INTO k VALUES ($1) RETURNING v", {std::string("a")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text(0, 0), "a");  // the statement's result, not the COMMIT's
  auto seen = Take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Seen{"BEGIN", nullptr, "req"}));
  EXPECT_EQ(seen[1].sql, "INSERT INTO k VALUES ($1) RETURNING v");
  ASSERT_NE(seen[1].tx, nullptr);
  EXPECT_EQ(seen[1].who, "req");
  // The same pointer as the statement's, so all work between BEGIN and COMMIT belongs to one
  // transaction.
  EXPECT_EQ(seen[2], (Seen{"COMMIT", seen[1].tx, "req"}));
  EXPECT_EQ(Rows(*db), 1);

  // A refused COMMIT leaves no row.
  refuse_ = "COMMIT";
  r = db->Exec(req, "INSERT INTO k VALUES ($1)", {std::string("b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused COMMIT");
  refuse_.clear();
  EXPECT_EQ(Rows(*db), 1);
  Take();

  // A failing statement rolls back; no COMMIT is seen.
  r = db->Exec(req, "INSERT INTO k VALUES ($1)", {std::string("a")});
  // "a" is already stored from the first insert and v is the primary key, so the server rejects
  // it. The caller gets that error even though a ROLLBACK ran after it.
  ASSERT_FALSE(r);
  EXPECT_EQ(pg::SqlState(r.error()), pg::kUniqueViolation);
  seen = Take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sql, "BEGIN");
  EXPECT_EQ(seen[2], (Seen{"ROLLBACK", seen[1].tx, "req"}));
  EXPECT_EQ(db->Stats().in_use, 0);

  // Only DB::Exec asks: not a transaction's statements, not a script.
  asked = 0;
  EXPECT_FALSE(db->Transaction(Context(), [](pg::Executor& tx) -> Error {
    auto r = tx.Exec(Context(), "INSERT INTO k VALUES ($1)", {std::string("c")});
    return r ? Error() : r.error();
  }));
  EXPECT_FALSE(db->ExecScript(Context(), "INSERT INTO k VALUES ('d')"));
  // The predicate would say yes to both INSERT texts, so zero shows that it was not asked at all.
  EXPECT_EQ(asked.load(), 0);
  seen = Take();
  // BEGIN, INSERT and COMMIT of the transaction, then the script.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], (Seen{"INSERT INTO k VALUES ('d')", nullptr, "-"}));  // the script's text, once
  // The rows are a, c and d; b went with the refused COMMIT.
  EXPECT_EQ(Rows(*db), 3);
}

TEST_F(SeamTest, ScriptTextPassesOnce) {
  Record();
  auto db = Open();
  ASSERT_TRUE(db);
  Take();
  const std::string script = "INSERT INTO k VALUES ('a'); INSERT INTO k VALUES ('b')";
  EXPECT_FALSE(db->ExecScript(Context(), script));
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  EXPECT_FALSE((*tx)->ExecScript(Context(), "DELETE FROM k; INSERT INTO k VALUES ('c')"));
  ASSERT_FALSE((*tx)->Commit());
  // tx still owns the object after Commit, so its address can be compared here.
  EXPECT_EQ(Take(), (std::vector<Seen>{{script, nullptr, "-"},
                                       {"BEGIN", nullptr, "-"},
                                       {"DELETE FROM k; INSERT INTO k VALUES ('c')", tx->get(), "-"},
                                       {"COMMIT", tx->get(), "-"}}));
  // The second script deleted a and b and left only c.
  EXPECT_EQ(Rows(*db), 1);
}

// The parser's interception: an unreadable text is refused before it is sent;
// the handler gets the entries with the statement's transaction.
TEST_F(SeamTest, ParserInterceptionRefusesUnreadableTextsAndHandsOnEntries) {
  struct Got {
    pg::Tx* tx;
    std::vector<SqlContent> entries;
  };
  std::vector<Got> got;
  driver_->AttachIntercept(ParserInterception(
      postgres_parser::NewPostgresParser(),
      [&](const Context&, pg::Tx* tx, const std::vector<SqlContent>& entries) -> Error {
        // The entries are copied because the vector belongs to the interception's call and is gone
        // once it returns.
        got.push_back({tx, entries});
        for (const auto& e : entries)
          if (e.Dml == DmlDelete) return NewError("no deletes");
        return {};
      }));
  auto db = Open();
  ASSERT_TRUE(db);
  got.clear();

  // VALUE in place of VALUES is the syntax error the parser has to catch.
  auto bad = db->Exec(Context(), "INSERT INTO k VALUE ($1)", {std::string("a")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(pg::SqlState(bad.error()), "");  // the server never saw it
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
  EXPECT_TRUE(got.empty());

  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO k (v) VALUES ($1)", {std::string("a")}));
  auto del = (*tx)->Exec(Context(), "DELETE FROM k WHERE v = $1", {std::string("a")});
  // The refused DELETE never reached the server, so the transaction is not in a failed state
  // there, and the COMMIT below still keeps the inserted row.
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "no deletes");
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_EQ(Rows(*db), 1);

  ASSERT_EQ(got.size(), 5u);  // BEGIN, INSERT, DELETE, COMMIT, the count
  EXPECT_EQ(got[0].tx, nullptr);
  ASSERT_EQ(got[0].entries.size(), 1u);
  EXPECT_EQ(got[0].entries[0].Dml, DmlBegin);
  EXPECT_EQ(got[1].tx, tx->get());
  ASSERT_EQ(got[1].entries.size(), 1u);
  EXPECT_EQ(got[1].entries[0].Table, "k");
  // One map per inserted row, from column to value, with $1 already replaced by its argument.
  EXPECT_EQ(got[1].entries[0].CreateValue, (std::vector<std::map<std::string, pg::Value>>{{{"v", std::string("a")}}}));
  EXPECT_EQ(got[3].tx, tx->get());
  EXPECT_EQ(got[3].entries[0].Dml, DmlCommit);
  // A plain SELECT gives no entries, yet the handler is still called, with an empty list.
  EXPECT_TRUE(got[4].entries.empty());
}

}  // namespace
}  // namespace lib::db_hook
