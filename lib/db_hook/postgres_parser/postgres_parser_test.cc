/*
 * Checks PostgresParser by parsing statements and comparing the entries and warnings with
 * written-out expectations. The statements come from the table built by Cases(), which feeds the
 * cached, uncached, multi-threaded and database tests alike, so a new row is exercised by all of
 * them. Tx, Insert and Write build the expected entries, and Show turns entries into text for
 * failure messages and for comparing results between threads. Other tests use their own texts to
 * pin down what the warnings may contain, how often they appear and how eviction behaves. The last
 * test runs the rendered locate queries on a real PostgreSQL.
 */
#include "lib/db_hook/postgres_parser/postgres_parser.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/pg/db.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"

namespace lib::db_hook::postgres_parser {

namespace {

using pg::Args;
using pg::Null;
using pg::TextArray;
using pg::Value;

// Appends only the parts that hold something, so a transaction entry is just its kind number.
// Columns come out in map order, by name, not in statement order. Value types are not spelled out,
// which is why tests that need exactness also compare the entries themselves.
std::string Show(const SqlContent& c) {
  std::string s = "{" + c.Table + (c.Alias.empty() ? "" : " " + c.Alias) + " #" + std::to_string(c.Dml);
  auto val = [](const Value& v) { return std::holds_alternative<Null>(v) ? std::string("NULL") : pg::ValueText(v); };
  for (const auto& row : c.CreateValue) {
    s += " row(";
    for (const auto& [k, v] : row) s += k + "=" + val(v) + ",";
    s += ")";
  }
  // A column shows up in one of these two maps at most, because Build erases it from the other:
  // SET a = $1, a = 'x' leaves only expr a='x'.
  for (const auto& [k, v] : c.UpdateValue) s += " set " + k + "=" + val(v);
  for (const auto& [k, v] : c.UpdateExpr) s += " expr " + k + "='" + v + "'";
  if (c.Where) s += " where[" + *c.Where + "]";
  for (const auto& a : c.WhereArgs) s += " arg " + val(a);
  if (!c.Locate.empty()) s += " locate[" + c.Locate + "]";
  return s + "}";
}
std::string Show(const std::vector<SqlContent>& v) {
  std::string s;
  for (const auto& c : v) s += Show(c) + "\n";
  return s;
}

// Table, rows and conditions stay at their defaults, as the parser fills in only the kind for a
// transaction statement.
SqlContent Tx(DmlType d) {
  SqlContent c;
  c.Dml = d;
  return c;
}
// Where, WhereArgs and Locate stay unset because Build returns before reaching them for an INSERT.
SqlContent Insert(std::string table, std::vector<std::map<std::string, Value>> rows) {
  SqlContent c;
  c.Table = std::move(table);
  c.Dml = DmlInsert;
  c.CreateValue = std::move(rows);
  return c;
}
// The placeholders in where and locate count into where_args, not into the arguments of the
// original statement. A statement without WHERE takes std::nullopt, which differs from an empty
// condition.
SqlContent Write(DmlType d, std::string table, std::string alias, std::map<std::string, Value> sets,
                 std::map<std::string, std::string> exprs, std::optional<std::string> where, Args where_args,
                 std::string locate) {
  SqlContent c;
  c.Table = std::move(table);
  c.Alias = std::move(alias);
  c.Dml = d;
  c.UpdateValue = std::move(sets);
  c.UpdateExpr = std::move(exprs);
  c.Where = std::move(where);
  c.WhereArgs = std::move(where_args);
  c.Locate = std::move(locate);
  return c;
}

// All five values differ, so an argument picked by a wrong index changes the result. Many cases
// use fewer than five: surplus arguments are accepted, since Parse checks only the indexes a
// statement refers to.
const Args kFive = {std::string("v1"), int64_t{2}, std::string("v3"), int64_t{4}, std::string("v5")};

struct Case {
  std::string name;
  std::string sql;
  Args args;
  std::vector<SqlContent> want;
  // Matched as a fragment of the logged message. When empty, an accepted statement must log
  // nothing at all, while a refused one may log anything.
  std::string warning;  // a warning the parse logs, or ""
  // Parse must return an error; want is then not looked at.
  bool refused = false;
};

// WHERE b = $4 AND (a = $2 OR id IN ($1, $4)) shows the renumbering: the placeholders become $1 to
// $4 in reading order and take argument indexes 3, 1, 0, 3, so the repeated $4 gets two slots. An
// INSERT row is accepted when its placeholder count equals its column count: VALUES ($1, DEFAULT)
// has one for two columns and fails, while VALUES (1, 2) without a column list has zero for zero
// and gives one empty row.
std::vector<Case> Cases() {
  const Value ids = TextArray{"u1", "u2"};
  const Value stamp = pg::Timestamp(std::chrono::seconds(1700000000));
  return {
      {"begin", "BEGIN", {}, {Tx(DmlBegin)}},
      {"start transaction", "START TRANSACTION", {}, {Tx(DmlBegin)}},
      {"commit", "COMMIT", {}, {Tx(DmlCommit)}},
      {"end", "END", {}, {Tx(DmlCommit)}},
      {"rollback", "ROLLBACK", {}, {Tx(DmlRollback)}},
      {"abort", "ABORT", {}, {Tx(DmlRollback)}},
      {"savepoint", "SAVEPOINT sp1", {}, {}},
      {"rollback to savepoint", "ROLLBACK TO SAVEPOINT sp1", {}, {}},
      {"release", "RELEASE SAVEPOINT sp1", {}, {}},
      {"select", "SELECT * FROM user_asset WHERE unique_id = $1", {std::string("u1")}, {}},
      {"two-row insert",
       "INSERT INTO t (a, b) VALUES ($1, $2), ($3, $4)",
       kFive,
       {Insert("t", {{{"a", kFive[0]}, {"b", kFive[1]}}, {{"a", kFive[2]}, {"b", kFive[3]}}})}},
      {"insert with DEFAULT", "INSERT INTO t (a, b) VALUES ($1, DEFAULT)", kFive, {}, "insert field missed"},
      {"insert with a constant", "INSERT INTO t (a, b) VALUES ($1, 'x')", kFive, {}, "insert field missed"},
      {"insert without columns", "INSERT INTO t VALUES ($1)", kFive, {}, "table t: insert field missed"},
      {"insert without columns or placeholders", "INSERT INTO t VALUES (1, 2)", {}, {Insert("t", {{}})}},
      {"insert from a select", "INSERT INTO t (a) SELECT a FROM s", {}, {}, "insert field missed"},
      {"upsert reads as an insert",
       R"(INSERT INTO "user_asset" ("unique_id", "user_id") VALUES ($1, $2) ON CONFLICT ("unique_id") )"
       R"(DO UPDATE SET "user_id" = EXCLUDED."user_id" RETURNING "id")",
       kFive,
       {Insert("user_asset", {{{"unique_id", kFive[0]}, {"user_id", kFive[1]}}})}},
      {"update of placeholder, literal, NULL and expression",
       "UPDATE t SET a = $1, b = 'lit', c = NULL, d = d + 1 WHERE id = $5",
       kFive,
       {Write(DmlUpdate, "t", "", {{"a", kFive[0]}, {"c", Null{}}}, {{"b", "lit"}}, "id = $1", {kFive[4]},
              "SELECT * FROM t WHERE id = $1")}},
      {"the query layer's qualified form",
       R"(UPDATE "user_asset" SET "deleted_at" = $1 WHERE "user_asset"."unique_id" = ANY($2) AND )"
       R"("user_asset"."deleted_at" IS NULL)",
       {stamp, ids},
       {Write(DmlUpdate, "user_asset", "", {{"deleted_at", stamp}}, {},
              "user_asset.unique_id = ANY($1) AND user_asset.deleted_at IS NULL", {ids},
              "SELECT * FROM user_asset WHERE user_asset.unique_id = ANY($1) AND user_asset.deleted_at IS NULL")}},
      {"aliased update",
       "UPDATE user_asset AS u SET user_id = $1 WHERE u.unique_id = $2",
       kFive,
       {Write(DmlUpdate, "user_asset", "u", {{"user_id", kFive[0]}}, {}, "u.unique_id = $1", {kFive[1]},
              "SELECT * FROM user_asset u WHERE u.unique_id = $1")}},
      {"schema-qualified table",
       "UPDATE public.user_asset SET user_id = $1 WHERE unique_id = $2",
       kFive,
       {Write(DmlUpdate, "public.user_asset", "", {{"user_id", kFive[0]}}, {}, "unique_id = $1", {kFive[1]},
              "SELECT * FROM public.user_asset WHERE unique_id = $1")}},
      {"a name that needs quotes keeps them",
       R"(DELETE FROM "UserAsset" WHERE "Id" = $1)",
       kFive,
       {Write(DmlDelete, R"("UserAsset")", "", {}, {}, R"("Id" = $1)", {kFive[0]},
              R"(SELECT * FROM "UserAsset" WHERE "Id" = $1)")}},
      {"update then delete",
       "UPDATE t SET a = $1 WHERE id = $2; DELETE FROM t WHERE id = $3",
       kFive,
       {Write(DmlUpdate, "t", "", {{"a", kFive[0]}}, {}, "id = $1", {kFive[1]}, "SELECT * FROM t WHERE id = $1"),
        Write(DmlDelete, "t", "", {}, {}, "id = $1", {kFive[2]}, "SELECT * FROM t WHERE id = $1")}},
      {"where placeholders renumbered in reading order",
       "DELETE FROM t WHERE b = $4 AND (a = $2 OR id IN ($1, $4))",
       kFive,
       {Write(DmlDelete, "t", "", {}, {}, "b = $1 AND (a = $2 OR id IN ($3, $4))",
              {kFive[3], kFive[1], kFive[0], kFive[3]},
              "SELECT * FROM t WHERE b = $1 AND (a = $2 OR id IN ($3, $4))")}},
      {"IN with one element", "DELETE FROM t WHERE id IN ($2)", kFive,
       {Write(DmlDelete, "t", "", {}, {}, "id IN ($1)", {kFive[1]}, "SELECT * FROM t WHERE id IN ($1)")}},
      {"delete without where", "DELETE FROM t", {},
       {Write(DmlDelete, "t", "", {}, {}, std::nullopt, {}, "SELECT * FROM t")}},
      {"a null argument sets NULL", "UPDATE t SET a = $1 WHERE id = $2", {Null{}, int64_t{7}},
       {Write(DmlUpdate, "t", "", {{"a", Null{}}}, {}, "id = $1", {int64_t{7}}, "SELECT * FROM t WHERE id = $1")}},
      {"a later item for a column replaces an earlier one", "UPDATE t SET a = $1, a = 'x' WHERE id = $2", kFive,
       {Write(DmlUpdate, "t", "", {}, {{"a", "x"}}, "id = $1", {kFive[1]}, "SELECT * FROM t WHERE id = $1")}},
      {"placeholder beyond the arguments keeps the entries before it",
       "BEGIN; UPDATE t SET a = $1 WHERE id = $9; COMMIT",
       kFive,
       {Tx(DmlBegin)},
       "table t: placeholder $9 beyond the 5 arguments"},
      {"placeholder $0", "UPDATE t SET a = $0", kFive, {}, "placeholder $0"},
      {"syntax error", "UPDATE t SET a = WHERE id = $1", kFive, {}, "at position", true},
      {"subquery as update target", "UPDATE (SELECT * FROM t) AS s SET a = $1", kFive, {}, "", true},
  };
}

// The parsers built in these tests pass no logger and so use the default "hook/parser" one, whose
// messages are read back through logs_. GoogleTest makes a new fixture for each test, so counts
// start from nothing.
class PostgresParserTest : public ::testing::Test {
 protected:
  testing_support::LogCapture logs_;
};

TEST_F(PostgresParserTest, Table) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Zero disables the cache, 1024 enables it. The parser is new on each pass, so both passes
    // compile the text and both must log the expected warning.
    for (size_t entries : {size_t{0}, size_t{1024}}) {
      // Without this the second pass would also count the first pass's warning and the exact count
      // of one would fail.
      logs_.Clear();
      PostgresParser p(ParserOptions{.cache_entries = entries});
      auto got = p.Parse(Context(), c.sql, c.args);
      if (c.refused) {
        ASSERT_FALSE(got) << Show(*got);
        EXPECT_FALSE(got.error().Text().empty());
      } else {
        ASSERT_TRUE(got) << got.error().Text();
        // The text comparison comes first for a readable difference; the next one also catches
        // values that print alike but differ in type.
        EXPECT_EQ(Show(*got), Show(c.want));
        EXPECT_EQ(*got, c.want);
      }
      if (!c.warning.empty()) {
        EXPECT_EQ(logs_.Count(c.warning), 1u) << ::testing::PrintToString(logs_.Messages());
      } else if (!c.refused) {
        EXPECT_TRUE(logs_.Messages().empty()) << ::testing::PrintToString(logs_.Messages());
      }
    }
  }
}

// The warnings name the table and the failure, never a value of the text or the arguments.
TEST_F(PostgresParserTest, WarningsCarryNoValues) {
  PostgresParser p;
  // A single argument, so $2 in the second statement below lies beyond the arguments and takes the
  // other warning path.
  const Args secret = {std::string("s3cr3t-arg")};
  EXPECT_TRUE(p.Parse(Context(), "INSERT INTO t VALUES ($1)", secret));
  EXPECT_TRUE(p.Parse(Context(), "UPDATE t SET a = $2 WHERE b = 's3cr3t-lit'", secret));
  // The parser stops at WHER, which starts at byte 31 of 40, after the literal. The expected
  // position adds one because find counts from 0 and the parser from 1.
  const std::string bad = "UPDATE t SET a = 's3cr3t-lit' WHER b = 1";
  auto refused = p.Parse(Context(), bad, secret);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("syntax error"), std::string::npos) << refused.error().Text();
  auto msgs = logs_.Messages();
  // One message for each of the three texts; the two analysis failures still count as successful
  // parses.
  ASSERT_EQ(msgs.size(), 3u) << ::testing::PrintToString(msgs);
  for (const auto& m : msgs) EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
  EXPECT_NE(msgs[2].find("(at position " + std::to_string(bad.find("WHER") + 1) + " of " +
                         std::to_string(bad.size()) + " bytes)"),
            std::string::npos)
      << msgs[2];
}

// A failing text is warned about once while its shape is kept, whatever the arguments.
TEST_F(PostgresParserTest, OneWarningPerKeptText) {
  PostgresParser p;
  // The two texts are held to one warning by different means: the first logs only when its shape
  // is compiled and kept, the second through the warned_args flag stored in the shape, as its
  // failure depends on the argument count.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(p.Parse(Context(), "INSERT INTO t (a, b) VALUES ($1, DEFAULT)", {std::to_string(i)}));
    EXPECT_TRUE(p.Parse(Context(), "DELETE FROM t WHERE a = $2", {std::to_string(i)}));
  }
  EXPECT_EQ(logs_.Count("insert field missed"), 1u);
  EXPECT_EQ(logs_.Count("beyond the 1 arguments"), 1u);
}

// A shape holds no value: a kept text read with other arguments gives what a
// fresh parse of them gives.
TEST_F(PostgresParserTest, HitAndMissAgreeForOtherArguments) {
  PostgresParser cached, fresh(ParserOptions{.cache_entries = 0});
  for (const auto& c : Cases()) {
    if (c.refused) continue;
    SCOPED_TRACE(c.name);
    Args other;
    // The number of arguments stays the same, so a placeholder that was out of range remains so
    // and only the values change.
    for (size_t i = 0; i < c.args.size(); ++i)
      other.push_back(i % 2 ? Value(int64_t(100 + i)) : Value("other-" + std::to_string(i)));
    ASSERT_TRUE(cached.Parse(Context(), c.sql, c.args));  // miss
    auto hit = cached.Parse(Context(), c.sql, other);
    auto miss = fresh.Parse(Context(), c.sql, other);
    ASSERT_TRUE(hit && miss);
    EXPECT_EQ(Show(*hit), Show(*miss));
    EXPECT_EQ(*hit, *miss);
  }
}

// Texts beyond the cap are parsed every time, and an LRU of one shape still
// gives the right entries as texts displace each other.
TEST_F(PostgresParserTest, EvictionAndLongTexts) {
  // Capacity is rounded up per shard, so each of the 16 shards holds one shape, and texts displace
  // each other when they hash to the same shard.
  PostgresParser tiny(ParserOptions{.cache_entries = 1});
  std::string in = "DELETE FROM t WHERE id IN ($1";
  // Each occurrence of $1 gets its own slot in WhereArgs, so one argument yields 3000 entries. The
  // text reaches 12026 bytes.
  for (int i = 2; i <= 3000; ++i) in += ", $1";
  in += ")";
  // Guards the premise: a text within the default max_cached_text would go through the cache
  // instead.
  ASSERT_GT(in.size(), 8u * 1024);
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 4; ++k) {
      std::string sql = "UPDATE t" + std::to_string(k) + " SET a = $1 WHERE id = $2";
      auto got = tiny.Parse(Context(), sql, {std::string("x"), int64_t{k}});
      ASSERT_TRUE(got && got->size() == 1);
      EXPECT_EQ((*got)[0].Table, "t" + std::to_string(k));
      EXPECT_EQ((*got)[0].WhereArgs, (Args{int64_t{k}}));
    }
    auto got = tiny.Parse(Context(), in, {int64_t{round}});
    ASSERT_TRUE(got && got->size() == 1);
    EXPECT_EQ((*got)[0].WhereArgs.size(), 3000u);
  }
}

// Concurrent parses of the same texts: equal results, and clean under ThreadSanitizer.
TEST_F(PostgresParserTest, EightThreadsShareTheCache) {
  // This gives one slot per shard, fewer in total than the texts in the table that parse, so
  // evictions are certain. A shape in use survives its eviction through the shared pointer.
  PostgresParser shared(ParserOptions{.cache_entries = 8});  // small: the threads also evict
  PostgresParser fresh(ParserOptions{.cache_entries = 0});
  const auto cases = Cases();
  // Filled before any thread starts and only read afterwards, so it needs no lock.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto r = fresh.Parse(Context(), c.sql, c.args);
    want.push_back(r ? Show(*r) : "refused");
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
          // Each thread starts at a different case, which mixes lookups, inserts and evictions of
          // different texts.
          size_t k = (i + t) % cases.size();
          auto r = shared.Parse(Context(), cases[k].sql, cases[k].args);
          if ((r ? Show(*r) : "refused") != want[k]) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every rendered locate text reads rows on PostgreSQL with its arguments.
TEST_F(PostgresParserTest, LocateTextsRunOnPostgres) {
  UR_REQUIRE_DATABASE(p);
  pg::DBOptions o;
  o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
  auto db = pg::DB::Open(Context(), o);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_FALSE((*db)->ExecScript(Context(),
                                 "CREATE TABLE t (id text, a text, b text, c text, d text);"
                                 R"(CREATE TABLE "UserAsset" ("Id" text);)"
                                 "CREATE TABLE user_asset (id bigserial, unique_id text, user_id text, "
                                 "deleted_at timestamptz)"));
  // Two rows, so the final check can tell the matching row from the other.
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO user_asset (unique_id, user_id) VALUES ('u1', 'a'), ('u2', 'b')"));
  PostgresParser parser;
  int ran = 0;
  for (const auto& c : Cases()) {
    if (c.refused) continue;
    auto got = parser.Parse(Context(), c.sql, c.args);
    ASSERT_TRUE(got);
    for (const auto& e : *got) {
      // Transaction and INSERT entries have no locate query.
      if (e.Locate.empty()) continue;
      SCOPED_TRACE(c.name + ": " + e.Locate);
      // The entry's own WhereArgs are bound, not the case's arguments, because the placeholders
      // were renumbered. Only successful execution is checked, not which rows come back.
      auto rs = (*db)->Exec(Context(), e.Locate, e.WhereArgs);
      EXPECT_TRUE(rs) << rs.error().Text();
      ++ran;
    }
  }
  // Keeps the loop from passing without having run much; the table currently yields twelve locate
  // queries.
  EXPECT_GE(ran, 10);

  // An UPDATE that sets user_id to $1 where unique_id equals $2 locates with its second argument.
  auto got = parser.Parse(Context(), "UPDATE user_asset SET user_id = $1 WHERE unique_id = $2",
                          {std::string("new"), std::string("u2")});
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ((*got)[0].Locate, "SELECT * FROM user_asset WHERE unique_id = $1");
  auto rs = (*db)->Exec(Context(), (*got)[0].Locate, (*got)[0].WhereArgs);
  ASSERT_TRUE(rs) << rs.error().Text();
  ASSERT_EQ(rs->Rows(), 1);
  // The UPDATE was only parsed, never executed, so the row still holds the old user_id and not
  // "new".
  EXPECT_EQ(rs->Text(0, rs->Column("user_id")), "b");
}

}  // namespace
}  // namespace lib::db_hook::postgres_parser
