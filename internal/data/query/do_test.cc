/*
 * Runs the query builder Do<Widget> against a real Postgres database and checks the rows, errors
 * and, in places, the SQL that come out. The fixture opens a connection and builds an empty widget
 * table before each test; a test then usually seeds rows, starts queries from W() and names
 * columns through F(). The connection shares a statement recorder with the fixture, so a test
 * clears the record after its setup and then reads what its own calls sent. Tests that install a
 * clock or a debug logger do so through free functions outside the fixture, and hand back nullptr
 * as their last step.
 */
#include "internal/data/query/do.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "testing/fake_clock.h"
#include "testing/postgres.h"

namespace data::query {
namespace {

// The tests build widgets by position, as in Widget{0, "u1", "w1", "B", 5, note}, so the order of
// the fields is part of the contract: moving or inserting one changes what those initialisers
// mean. An ID of 0 stands for a key the database has yet to give.
struct Widget {
  uint64_t ID = 0;
  std::string UniqueID;
  std::string Name;
  std::string Kind;
  int64_t Score = 0;
  // Nullopt and an empty string are different values here;
  // EachGivesTheRowsFindGivesThroughOneRecord depends on telling them apart.
  std::optional<std::string> Note;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  DeletedAt Deleted;
};

// Built once, on the first call, and shared by the queries after that. The column names must match
// the CREATE TABLE in SetUp, and the USER default for kind is stated in both places.
std::shared_ptr<const Schema<Widget>> WidgetSchema() {
  static auto s = SchemaBuilder<Widget>("widget")
                      .Col("id", &Widget::ID, kPrimaryKey | kDbDefault)
                      .Col("unique_id", &Widget::UniqueID)
                      .Col("name", &Widget::Name)
                      .ColDefault("kind", &Widget::Kind, std::string("USER"))
                      .Col("score", &Widget::Score)
                      .Col("note", &Widget::Note)
                      .Col("created_at", &Widget::CreatedAt, kDbDefault | kCreatedAt)
                      .Col("updated_at", &Widget::UpdatedAt, kDbDefault | kUpdatedAt)
                      .Col("deleted_at", &Widget::Deleted, kDeletedAt)
                      .Build();
  return s;
}

// Counts the statements sent, to tell when a count was run.
struct Counter final : lib::pg::StatementSeam {
  // Held by Intercept and Counts while they touch seen.
  std::mutex mu;
  std::vector<std::string> seen;
  // Records the text and returns an empty error, which lets the statement go on to the database.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    std::lock_guard<std::mutex> l(mu);
    seen.emplace_back(sql);
    return {};
  }
  // Matches the literal lower-case text count(*), so a statement that spells it otherwise is not
  // counted. Each match adds one per statement, however often the text occurs in it.
  size_t Counts() {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& s : seen) n += s.find("count(*)") != std::string::npos;
    return n;
  }
};

class DoTest : public ::testing::Test {
 protected:
  // Also called by hand in the FindByPage test, so it must work when a connection and a filled
  // table already exist. The fatal checks and the skip return from here, and gtest then leaves out
  // the test body.
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      // Where a database is required, its absence is a failure; elsewhere the tests are skipped.
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP();
    }
    lib::pg::DBOptions o;
    o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname}};
    // The connection gets the same object the tests read through counter_, so it has to be set in
    // the options before Open.
    o.seam = counter_;
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    db_ = *db;
    // Clears what an earlier test or case left behind. The id sequence belongs to the table and
    // goes with it, so numbering starts again.
    ASSERT_TRUE(db_->Exec(lib::Context(), "DROP TABLE IF EXISTS widget"));
    // The check on note gives the tests a row that passes the builder but is refused by the
    // server. IS DISTINCT FROM is true for NULL, so a row without a note is accepted.
    ASSERT_TRUE(db_->Exec(lib::Context(),
                          "CREATE TABLE widget (id bigserial PRIMARY KEY, unique_id text NOT NULL, name text NOT NULL, "
                          "kind text DEFAULT 'USER', score bigint NOT NULL DEFAULT 0, note text CHECK (note IS DISTINCT FROM 'bad'), "
                          "created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                          "updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP, deleted_at timestamptz)"));
  }
  // Starts a new query with no conditions. It holds a plain pointer to the connection, so a query
  // must not be used after db_ is replaced or released.
  Do<Widget> W() const { return Do<Widget>(WidgetSchema(), db_.get()); }
  Field F(const char* c) const { return Field("widget", c); }
  // Row i gets unique_id "u" + i and name "w" + i, with score 0 and no note: Seed(3) stores u0/w0,
  // u1/w1 and u2/w2. Tests rely on the ids rising in the same order.
  void Seed(int n) {
    std::vector<Widget> ws;
    for (int i = 0; i < n; ++i) ws.push_back(Widget{0, "u" + std::to_string(i), "w" + std::to_string(i)});
    // An Error converts to true when something failed, so success is ASSERT_FALSE here, while
    // results that carry a value are checked with ASSERT_TRUE. A failure returns from Seed alone,
    // not from the test that called it.
    ASSERT_FALSE(W().Create(ws));
  }

  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  lib::pg::DBPtr db_;
};

// Names of the rows a query selects, in primary-key order.
std::vector<std::string> Names(const Do<Widget>& d) {
  std::vector<std::string> out;
  auto rows = d.Order(Field("widget", "id").Asc()).Find();
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (auto& w : *rows) out.push_back(w.Name);
  return out;
}

// Each case is checked three ways: the rows found, the exact WHERE text and the count. Or joins
// its arguments to everything before it as one group, so Where(a, b).Or(c) reads (a AND b) OR c.
TEST_F(DoTest, ConditionChainsSelectWhatTheyName) {
  Seed(4);  // w0 .. w3
  auto n = [&](const char* v) { return F("name").EqValue(std::string(v)); };
  // The soft-delete condition is expected last and outside the caller's OR group; inside it, an Or
  // could bring deleted rows back.
  const std::string scope = R"(("widget"."deleted_at" IS NULL))";
  struct Case {
    const char* what;
    Do<Widget> q;
    std::vector<std::string> rows;
    std::string where;
  };
  // Seeded rows have score 0, which decides several cases. In "two wheres then or" w0 fails score
  // = 1, so just w2 is left; in "or of a group" w1 passes score = 0 and joins w0.
  Case cases[] = {
      {"or first", W().Or(n("w1")), {"w1"}, R"(("widget"."name" = $1) AND )" + scope},
      {"or first twice", W().Or(n("w1")).Or(n("w2")), {"w1", "w2"},
       R"((("widget"."name" = $1) OR ("widget"."name" = $2)) AND )" + scope},
      {"not first", W().Not(n("w1")), {"w0", "w2", "w3"}, R"((NOT ("widget"."name" = $1)) AND )" + scope},
      {"where then or", W().Where(n("w0")).Or(n("w3")), {"w0", "w3"},
       R"((("widget"."name" = $1) OR ("widget"."name" = $2)) AND )" + scope},
      {"two wheres then or", W().Where(n("w0"), F("score").EqValue(int64_t{1})).Or(n("w2")), {"w2"},
       R"(((("widget"."name" = $1) AND ("widget"."score" = $2)) OR ("widget"."name" = $3)) AND )" + scope},
      {"or of a group", W().Where(n("w0")).Or(n("w1"), F("score").EqValue(int64_t{0})), {"w0", "w1"},
       R"((("widget"."name" = $1) OR (("widget"."name" = $2) AND ("widget"."score" = $3))) AND )" + scope},
      {"not of a group", W().Not(n("w1"), F("score").EqValue(int64_t{0})).Where(n("w2")),
       {"w2"}, R"((NOT (("widget"."name" = $1) AND ("widget"."score" = $2))) AND ("widget"."name" = $3) AND )" + scope},
      {"nested", W().Where(Or({n("w0"), And({n("w1"), Not(n("w2"))})})), {"w0", "w1"},
       R"((("widget"."name" = $1) OR (("widget"."name" = $2) AND (NOT ("widget"."name" = $3)))) AND )" + scope},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Names(c.q), c.rows) << c.what;
    // The expected texts use numbered placeholders, so the built SQL goes through Number before
    // the comparison.
    std::string sql = Number(build::Select(c.q.GetSchema().info, c.q.State()).sql);
    // " WHERE " is 7 characters long, so the comparison starts right after it and leaves the
    // column list out of the expected text.
    EXPECT_EQ(sql.substr(sql.find(" WHERE ") + 7), c.where) << c.what;
    // Runs the same query object a second time, which also shows that Names did not change it.
    EXPECT_EQ(*c.q.Count(), static_cast<int64_t>(c.rows.size())) << c.what;
  }
  // Or as the only condition still counts as a condition for writes, and
  // writes only what it names; no condition at all is refused.
  EXPECT_EQ(*W().Or(n("w1")).Update(F("score"), int64_t{7}), 1);
  // Exactly one row carries the new score, so the update did not spill over to the rows outside
  // the Or.
  EXPECT_EQ(*W().Where(F("score").EqValue(int64_t{7})).Count(), 1);
  EXPECT_EQ(*W().Or(n("w1")).Delete(), 1);
  // w1 is already deleted, and of the rows other than w0 the second condition picks w3; w0 and w2
  // remain.
  EXPECT_EQ(*W().Not(n("w0")).Where(n("w3")).Delete(), 1);
  EXPECT_EQ(Names(W()), (std::vector<std::string>{"w0", "w2"}));
  // The soft-delete scope that the builder adds by itself does not count as a condition, so a bare
  // Delete or Updates is still refused.
  EXPECT_TRUE(lib::Is(W().Delete().error(), ErrMissingWhereClause()));
  EXPECT_TRUE(lib::Is(W().Updates(Widget{0, "", "x"}).error(), ErrMissingWhereClause()));
  // Still two rows, so the refused writes changed nothing.
  EXPECT_EQ(*W().Count(), 2);
}

TEST_F(DoTest, CreateFillsDefaultsAndReadsBackDatabaseValues) {
  std::vector<Widget> none;
  // Drops whatever setup recorded, so that an empty list afterwards proves the two calls with no
  // records sent no statement.
  counter_->seen.clear();
  EXPECT_FALSE(W().Create(none));
  EXPECT_FALSE(W().Save(none));
  EXPECT_TRUE(counter_->seen.empty());

  Widget w{0, "u1", "first"};
  ASSERT_FALSE(W().Create(w));
  EXPECT_GT(w.ID, 0u);
  EXPECT_EQ(w.Kind, "USER");
  EXPECT_NE(w.CreatedAt, Timestamp{});
  EXPECT_FALSE(w.Note);
  auto got = W().Where(String("widget", "unique_id").Eq("u1")).First();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, "first");
  EXPECT_EQ(got->Kind, "USER");
  // A timestamptz column keeps microseconds, so equality holds because the record carries the time
  // as stored rather than a finer one.
  EXPECT_EQ(got->CreatedAt, w.CreatedAt);

  // Mixes rows with and without a kind: the default must not replace VISITOR, and the ids must
  // come back to the records in vector order.
  std::vector<Widget> batch = {Widget{0, "a", "a"}, Widget{0, "b", "b", "VISITOR"}, Widget{0, "c", "c"}};
  ASSERT_FALSE(W().Create(batch));
  EXPECT_EQ(batch[1].Kind, "VISITOR");
  EXPECT_LT(batch[0].ID, batch[2].ID);
}

// First reports a missing row as ErrRecordNotFound, whereas Find treats no match as success with
// an empty list.
TEST_F(DoTest, ReadsAndNotFound) {
  Seed(3);
  auto miss = W().Where(F("name").EqValue(std::string("nope"))).First();
  ASSERT_FALSE(miss);
  EXPECT_TRUE(lib::Is(miss.error(), ErrRecordNotFound()));
  auto all = W().Where(F("name").EqValue(std::string("nope"))).Find();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // With no order given, Last goes by primary key, which makes it the row seeded last.
  EXPECT_EQ(W().Last()->Name, "w2");
  EXPECT_EQ(W().Order(F("name").Desc()).Take()->Name, "w2");
  EXPECT_EQ(*W().Where(F("name").InValues({std::string("w0"), std::string("w2")})).Count(), 2);
  // SQL has no valid empty IN list, so the empty cases need a meaning of their own: in nothing
  // matches no row, not in nothing matches all three.
  EXPECT_EQ(*W().Where(F("name").InValues({})).Count(), 0);
  EXPECT_EQ(*W().Where(F("name").NotInValues({})).Count(), 3);
  EXPECT_EQ(*W().Where(F("name").NotInValues({std::string("w0")})).Count(), 2);
  EXPECT_EQ(*W().Where(F("name").EqValue(std::string("w0"))).Or(F("name").EqValue(std::string("w1"))).Count(), 2);
  auto names = W().Order(F("name").Asc()).Pluck(String("widget", "name"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"w0", "w1", "w2"}));
  // A LIKE of outside text matches the text itself.
  Widget pct{0, "p", "50%_off"};
  ASSERT_FALSE(W().Create(pct));
  // The name contains the characters %_ literally. Unescaped, the pattern would be %%_%, which
  // matches any name of at least one character and would count all four rows.
  EXPECT_EQ(*W().Where(F("name").Like("%" + EscapeLike("%_") + "%")).Count(), 1);
  EXPECT_TRUE(W().GetFieldByName("unique_id"));
  EXPECT_FALSE(W().GetFieldByName("nope"));
}

// A page that is not empty but shorter than its limit gives the total as offset plus rows: offset
// 20 with 5 rows makes 25, with no count. A full page may have more behind it, and an empty page
// past the end or with limit 0 says nothing about the total, so those cases expect one count.
TEST_F(DoTest, FindByPageCountsOnlyWhenThePageDoesNotTell) {
  struct Case {
    int rows;
    int64_t offset, limit;
    size_t want_rows;
    int64_t want_total;
    size_t counts;
  };
  for (Case c : {Case{3, 0, 10, 3, 3, 0}, Case{25, 0, 10, 10, 25, 1}, Case{25, 20, 10, 5, 25, 0},
                 Case{25, 30, 10, 0, 25, 1}, Case{3, 0, 0, 0, 3, 1}}) {
    // Gives each case an empty table; without it the rows of the earlier cases would add to the
    // totals.
    SetUp();
    Seed(c.rows);
    counter_->seen.clear();
    auto page = W().FindByPage(c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->rows.size(), c.want_rows) << c.rows << " " << c.offset;
    EXPECT_EQ(page->total, c.want_total) << c.rows << " " << c.offset;
    EXPECT_EQ(counter_->Counts(), c.counts) << c.rows << " " << c.offset;
  }
}

// Seven rows in batches of 3 arrive as 3, 3 and 1, and the batch number passed to the callback
// starts at 1.
TEST_F(DoTest, FindInBatchesWalksThePrimaryKey) {
  Seed(7);
  std::vector<int> sizes, numbers;
  ASSERT_FALSE(W().FindInBatches(3, [&](std::vector<Widget>& b, int n) {
    sizes.push_back(static_cast<int>(b.size()));
    numbers.push_back(n);
    return lib::Error();
  }));
  EXPECT_EQ(sizes, (std::vector<int>{3, 3, 1}));
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  const lib::Error stop = lib::NewError("stop");
  // An error from the callback comes back to the caller as the same error.
  EXPECT_TRUE(lib::Is(W().FindInBatches(3, [&](std::vector<Widget>&, int) { return stop; }), stop));
}

TEST_F(DoTest, SoftDeleteScopeAndUnscoped) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  SetClock(clock);
  Seed(2);
  // The query is kept and run several times below. Finishing calls and Unscoped leave its
  // conditions as they were, so the second Delete looks for w0 again and finds no live row.
  auto one = W().Where(F("name").EqValue(std::string("w0")));
  EXPECT_EQ(*one.Delete(), 1);
  EXPECT_EQ(*one.Delete(), 0);  // already deleted
  EXPECT_EQ(*W().Count(), 1);
  auto gone = one.Unscoped().First();
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Deleted);
  // The clock is cut to microseconds because that is the precision the column stores; comparing
  // the raw reading could fail on the digits below.
  EXPECT_EQ(*gone->Deleted, std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now()));
  // Updates skip deleted rows too.
  EXPECT_EQ(*W().Where(F("name").EqValue(std::string("w0"))).Update(F("score"), int64_t{5}), 0);
  // Unscoped, the delete takes the row out of the table instead of marking it: the unscoped count
  // that follows is 1, which is w1.
  EXPECT_EQ(*one.Unscoped().Delete(), 1);
  EXPECT_EQ(*W().Unscoped().Count(), 1);
  // Without a condition nothing is written.
  EXPECT_TRUE(lib::Is(W().Delete().error(), ErrMissingWhereClause()));
  EXPECT_TRUE(lib::Is(W().Update(F("score"), int64_t{1}).error(), ErrMissingWhereClause()));
  SetClock(nullptr);
}

// Update stamps updated_at from the installed clock, and UpdateColumn writes the named column
// alone.
TEST_F(DoTest, UpdatesSetUpdatedAtAndNonZeroFields) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  SetClock(clock);
  Seed(1);
  auto q = W().Where(F("unique_id").EqValue(std::string("u0")));
  EXPECT_EQ(*q.Update(F("score"), int64_t{3}), 1);
  auto w = q.First();
  EXPECT_EQ(w->Score, 3);
  EXPECT_EQ(w->UpdatedAt, std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now()));
  // Moves time on, so that a write to updated_at in the next step would show as a different value.
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(*q.UpdateColumn(F("score"), int64_t{4}), 1);
  EXPECT_EQ(q.First()->UpdatedAt, w->UpdatedAt);  // UpdateColumn leaves it
  Widget change;
  change.Name = "renamed";
  EXPECT_EQ(*q.Updates(change), 1);
  auto after = q.First();
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->Score, 4);  // zero fields are not written
  // AddValue works from the stored value: the score was 4, so adding 10 gives 14.
  EXPECT_EQ(*q.UpdateSimple({F("score").AddValue(10), F("note").ValueOf(std::string("n"))}), 1);
  EXPECT_EQ(q.First()->Score, 14);
  EXPECT_EQ(q.First()->Note, "n");
  SetClock(nullptr);
}

TEST_F(DoTest, UpdatesTakeUpdatedAtFromTheClockNeverFromTheRecord) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  SetClock(clock);
  Seed(1);
  auto q = W().Where(F("unique_id").EqValue(std::string("u0")));
  Widget read = *q.First();
  // Puts the record's time two hours behind the clock, so the checks can tell which of the two was
  // written.
  read.UpdatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now() - std::chrono::hours(2));
  read.Name = "changed";  // a row read, changed and passed back with its old update time
  EXPECT_EQ(*q.Updates(read), 1);
  auto after = q.First();
  EXPECT_EQ(after->Name, "changed");
  EXPECT_EQ(after->UpdatedAt, std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now()));
  EXPECT_GT(after->UpdatedAt, read.UpdatedAt);
  // UpdateColumns writes the record's fields as they are, update time included.
  EXPECT_EQ(*q.UpdateColumns(read), 1);
  EXPECT_EQ(q.First()->UpdatedAt, read.UpdatedAt);
  SetClock(nullptr);
}

TEST_F(DoTest, SelectAndOmitShapeWrites) {
  // Create: only the selected columns are written, the others take their defaults.
  Widget w{0, "s1", "named", "VISITOR", 9, std::string("note")};
  ASSERT_FALSE(W().Select({F("unique_id"), F("name")}).Create(w));
  auto got = W().Where(F("unique_id").EqValue(std::string("s1"))).First();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "named");
  EXPECT_EQ(got->Kind, "USER");
  EXPECT_EQ(got->Score, 0);
  EXPECT_FALSE(got->Note);
  EXPECT_EQ(w.Score, 0) << "the record reads back what was stored";
  // Omit leaves columns out of the insert.
  Widget o{0, "s2", "omitted", "", 5, std::string("n")};
  ASSERT_FALSE(W().Omit({F("score"), F("note")}).Create(o));
  got = W().Where(F("unique_id").EqValue(std::string("s2"))).First();
  EXPECT_EQ(got->Score, 0);
  EXPECT_FALSE(got->Note);

  // Updates: a selected zero field is written; an omitted one is left alone.
  auto q = W().Where(F("unique_id").EqValue(std::string("s1")));
  Widget change;
  change.Name = "renamed";
  change.Note = std::string("set");
  // Select names score although it is zero, which makes it part of the write; the non-zero name is
  // not selected and stays.
  EXPECT_EQ(*q.Select({F("score"), F("note")}).Updates(change), 1);
  got = q.First();
  EXPECT_EQ(got->Name, "named") << "not selected";
  EXPECT_EQ(got->Note, "set");
  change.Score = 3;
  // Without a Select the non-zero fields are written, here score and note, while Omit takes name
  // out of them.
  EXPECT_EQ(*q.Omit({F("name")}).Updates(change), 1);
  got = q.First();
  EXPECT_EQ(got->Name, "named") << "omitted";
  EXPECT_EQ(got->Score, 3);
}

TEST_F(DoTest, CreateOfMixedColumnsIsAllOrNothing) {
  // Three plans (the key left to the database, given, left again) make three
  // statements; the last row breaks a check, so no row may stay.
  std::vector<Widget> ws = {Widget{0, "a", "a"}, Widget{100000, "b", "b"},
                            Widget{0, "c", "c", "", 0, std::string("bad")}};
  counter_->seen.clear();
  auto err = W().Create(ws);
  ASSERT_TRUE(err);
  // 23514 is the Postgres code for a check violation, so the failure is the one the third row was
  // built to cause.
  EXPECT_EQ(lib::pg::SqlState(err), "23514") << err.Text();
  // Unscoped, so that a row left behind and marked as deleted would be counted as well.
  EXPECT_EQ(*W().Unscoped().Count(), 0);
  // Inside a caller's transaction the group rolls back to its save point only.
  auto outer = db_->Transaction(lib::Context(), [&](lib::pg::Executor& tx) -> lib::Error {
    Widget keep{0, "k", "k"};
    if (auto e = W().ReplaceDB(&tx).Create(keep)) return e;
    // A copy, because Create writes ids and defaults back into the records it is given.
    std::vector<Widget> again = ws;
    EXPECT_TRUE(W().ReplaceDB(&tx).Create(again));
    // The inner failure is swallowed so that the transaction commits. Postgres refuses further
    // work in a transaction after an error until a rollback, so finding k stored proves the
    // rollback to the save point took place.
    return {};
  });
  EXPECT_FALSE(outer) << outer.Text();
  EXPECT_EQ(Names(W()), (std::vector<std::string>{"k"}));
}

// Records the statements a query built with Debug traces.
struct DebugLog final : lib::pg::SqlLogger {
  std::vector<std::string> lines;
  void Trace(const lib::Context&, const std::source_location&, std::chrono::nanoseconds, std::string_view sql,
             int64_t, const lib::Error&, const lib::pg::Args&) override {
    lines.emplace_back(sql);
  }
};

TEST_F(DoTest, DebugLogsThatQueryWhateverTheLevel) {
  auto log = std::make_shared<DebugLog>();
  SetDebugSqlLogger(log);
  Seed(1);
  EXPECT_EQ(*W().Count(), 1);
  // The logger is already installed, yet the seeding and the plain count leave no trace: it is
  // Debug on the query that sends statements to it.
  EXPECT_TRUE(log->lines.empty());
  EXPECT_EQ(*W().Debug().Where(F("name").EqValue(std::string("w0"))).Count(), 1);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_NE(log->lines[0].find("count(*)"), std::string::npos);
  // The session option has the same effect as Debug and also covers writes; each of the two debug
  // queries adds one line.
  EXPECT_EQ(*W().Session({.debug = true}).Where(F("name").EqValue(std::string("w0"))).Delete(), 1);
  EXPECT_EQ(log->lines.size(), 2u);
  SetDebugSqlLogger(nullptr);
}

TEST_F(DoTest, FirstOrInitAndFirstOrCreate) {
  Seed(1);
  auto name = [&](const char* v) { return F("name").EqValue(std::string(v)); };
  // Found: the row, with Assign values applied in memory only.
  auto found = W().Where(name("w0")).Assign({F("score").ValueOf(int64_t{4})}).FirstOrInit();
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_GT(found->ID, 0u);
  EXPECT_EQ(found->Score, 4);
  // The stored score is still 0, so Assign changed just the record that was handed back.
  EXPECT_EQ(W().First()->Score, 0);
  // Not found: a new record from the equality conditions, Attrs and Assign; not stored.
  auto fresh = W().Where(name("new"), F("score").GtValue(int64_t{1}))
                   .Attrs({F("unique_id").ValueOf(std::string("u-new")), F("score").ValueOf(int64_t{1})})
                   .Assign({F("score").ValueOf(int64_t{2}), F("note").ValueOf(std::string("n"))})
                   .FirstOrInit();
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->ID, 0u);
  EXPECT_EQ(fresh->Name, "new");
  EXPECT_EQ(fresh->UniqueID, "u-new");
  EXPECT_EQ(fresh->Score, 2);
  EXPECT_EQ(fresh->Note, "n");
  EXPECT_EQ(*W().Count(), 1);

  // FirstOrCreate inserts the new record, and stores Assign values on a found row.
  auto made = W().Where(name("made")).Attrs({F("unique_id").ValueOf(std::string("u-made"))}).FirstOrCreate();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_GT(made->ID, 0u);
  EXPECT_EQ(made->UniqueID, "u-made");
  // The row exists this time, so Attrs is ignored and unique_id stays u-made, while Assign is
  // written to the table.
  auto again = W().Where(name("made")).Attrs({F("unique_id").ValueOf(std::string("other"))})
                   .Assign({F("score").ValueOf(int64_t{8})})
                   .FirstOrCreate();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ID, made->ID);
  EXPECT_EQ(again->UniqueID, "u-made");
  EXPECT_EQ(again->Score, 8);
  EXPECT_EQ(W().Where(name("made")).First()->Score, 8);
  EXPECT_EQ(*W().Count(), 2);
  // Errors: a failing read is given, and non-value assignments are refused.
  EXPECT_FALSE(W().Where(Raw("no_such_column = 1")).FirstOrCreate());
  // AddValue is an expression over a stored value, and a record that does not exist yet has none
  // to add to.
  EXPECT_FALSE(W().Where(name("zzz")).Assign({F("score").AddValue(1)}).FirstOrInit());
}

TEST_F(DoTest, ScanIntoAnyDestination) {
  Seed(3);
  Widget one;
  ASSERT_FALSE(W().Where(F("name").EqValue(std::string("w1"))).Scan(one));
  EXPECT_EQ(one.UniqueID, "u1");
  std::vector<Widget> all;
  ASSERT_FALSE(W().Order(F("id").Desc()).Scan(all));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, "w2");
  int64_t total = 0;
  // Three rows times 10 gives 30; a single number is a valid destination for a one-column result.
  ASSERT_FALSE(W().Select({Raw("count(*) * 10")}).Scan(total));
  EXPECT_EQ(total, 30);
  std::vector<std::string> names;
  ASSERT_FALSE(W().Select({F("name")}).Order(F("name").Asc()).Scan(names));
  EXPECT_EQ(names, (std::vector<std::string>{"w0", "w1", "w2"}));
  // No match is not an error for Scan, unlike First, and the destination keeps what it held.
  Widget untouched{0, "keep"};
  ASSERT_FALSE(W().Where(F("name").EqValue(std::string("none"))).Scan(untouched));
  EXPECT_EQ(untouched.UniqueID, "keep");
  EXPECT_TRUE(W().Select({Raw("no_such_column")}).Scan(names));

  // ScanByPage: the count, then the page.
  std::vector<Widget> page;
  // Offset 1 and limit 1 in id order pick w1, while the returned number is the total of 3 and not
  // the size of the page.
  auto n = W().Order(F("id").Asc()).ScanByPage(page, 1, 1);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Name, "w1");
  page.clear();
  EXPECT_FALSE(W().Where(Raw("no_such_column = 1")).ScanByPage(page, 0, 10));
  EXPECT_TRUE(page.empty()) << "a failed count scans nothing";
}

// One record is reused for every row: a NULL or an empty value after a set
// one must not let the earlier row's value through, and what fn moved out
// must come back with the next row.
TEST_F(DoTest, EachGivesTheRowsFindGivesThroughOneRecord) {
  // Each field that can leak goes from set to empty and back: scores 5, 0, -7, 9 and notes n0,
  // NULL, empty string, NULL. A value carried over from the row before would differ from what Find
  // returns.
  std::vector<Widget> ws = {Widget{0, "u0", "w0", "A", 5, std::string("n0")}, Widget{0, "u1", "w1", "", 0, std::nullopt},
                            Widget{0, "u2", "w2", "B", -7, std::string("")}, Widget{0, "u3", "", "C", 9, std::nullopt}};
  ASSERT_FALSE(W().Select({F("unique_id"), F("name"), F("kind"), F("score"), F("note")}).Create(ws));
  const auto d = W().Order(F("id").Asc());
  auto found = d.Find();
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<Widget> each;
  size_t sized = 0;
  const Widget* reused = nullptr;
  ASSERT_FALSE(d.Each(
      [&](Widget& w) {
        if (!reused) reused = &w;
        EXPECT_EQ(reused, &w) << "one record for every row";
        // Moving the record out leaves its strings in an unspecified state, so the next row is
        // right only if Each sets every field again.
        each.push_back(std::move(w));
      },
      [&](size_t n) { sized = n; }));
  EXPECT_EQ(sized, 4u);
  ASSERT_EQ(each.size(), found->size());
  for (size_t i = 0; i < each.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(each[i].ID, (*found)[i].ID);
    EXPECT_EQ(each[i].UniqueID, (*found)[i].UniqueID);
    EXPECT_EQ(each[i].Name, (*found)[i].Name);
    EXPECT_EQ(each[i].Kind, (*found)[i].Kind);
    EXPECT_EQ(each[i].Score, (*found)[i].Score);
    EXPECT_EQ(each[i].Note, (*found)[i].Note);
  }

  // A part of the columns: the others stay zero.
  std::vector<std::string> names;
  ASSERT_FALSE(W().Select({F("name"), F("score")}).Order(F("id").Asc()).Each(
      [&](Widget& w) {
        EXPECT_TRUE(w.UniqueID.empty());
        names.push_back(w.Name + ":" + std::to_string(w.Score));
      },
      [](size_t) {}));
  // The last row has an empty name and score 9, hence ":9"; the name w2 of the row before must not
  // show through.
  EXPECT_EQ(names, (std::vector<std::string>{"w0:5", "w1:0", "w2:-7", ":9"}));

  int calls = 0;
  EXPECT_TRUE(W().Where(Raw("no_such_column = 1")).Each([&](Widget&) { ++calls; }, [&](size_t) { ++calls; }));
  EXPECT_EQ(calls, 0) << "a failed read hands out nothing";
}

// Five rows in batches of 2 come as 2, 2 and 1. When the callback fails on batch 2, that batch is
// still in the result, giving 4 rows next to the error; a failed read gives the error with no
// rows.
TEST_F(DoTest, FindInBatchKeepsEveryBatchEvenAFailedOne) {
  Seed(5);
  auto all = W().FindInBatch(2, [](std::vector<Widget>&, int) { return lib::Error(); });
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.rows.size(), 5u);
  const lib::Error stop = lib::NewError("stop");
  auto part = W().FindInBatch(2, [&](std::vector<Widget>&, int n) { return n == 2 ? stop : lib::Error(); });
  EXPECT_TRUE(lib::Is(part.error, stop));
  EXPECT_EQ(part.rows.size(), 4u);
  auto bad = W().Where(Raw("no_such_column = 1")).FindInBatch(2, [](std::vector<Widget>&, int) { return lib::Error(); });
  EXPECT_TRUE(bad.error);
  EXPECT_TRUE(bad.rows.empty());
}

TEST_F(DoTest, ReturningSessionColumnsAndConditions) {
  Seed(3);
  auto name = [&](const char* v) { return F("name").EqValue(std::string(v)); };
  std::vector<Widget> changed;
  // The returned rows hold the values after the update, so the score is already 6.
  EXPECT_EQ(*W().Where(name("w1")).Returning(&changed).Update(F("score"), int64_t{6}), 1);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Score, 6);
  EXPECT_EQ(changed[0].UniqueID, "u1");
  std::vector<Widget> gone;
  // Naming columns limits what comes back: the delete sets deleted_at, yet the field stays empty
  // in the returned record because it was not asked for.
  EXPECT_EQ(*W().Where(name("w2")).Returning(&gone, {F("id"), F("name")}).Delete(), 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Name, "w2");
  EXPECT_TRUE(gone[0].Deleted.has_value() == false) << "only the named columns come back";

  // Session with new_db starts over.
  auto base = W().Where(name("w0"));
  // With the name condition kept the count would be 1; dropping it counts w0 and w1, as w2 was
  // deleted above and the soft-delete scope still applies.
  EXPECT_EQ(*base.Session({.new_db = true}).Count(), 2);
  // BeCond combines the conditions of two queries.
  EXPECT_EQ(*W().Where(Or({W().Where(name("w0")).BeCond(), W().Where(name("w1")).BeCond()})).Count(), 2);
  // Columns: membership of a row in a sub-query.
  auto sub = W().Select({F("name")}).Where(F("score").EqValue(int64_t{6}));
  EXPECT_EQ(Names(W().Where(Columns({F("name")}).In(sub.SubQuery()))), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(Names(W().Where(Columns({F("name")}).NotIn(sub.SubQuery()))), (std::vector<std::string>{"w0"}));
  // CondError gives the error of building a condition.
  EXPECT_FALSE(W().Where(name("w0")).CondError());
  const lib::Error bad = lib::NewError("bad value");
  // FALSE is valid SQL, so the error can come just from the one carried in the expression; it
  // surfaces through CondError and again from Find.
  auto broken = W().Where(Expr{"FALSE", {}, bad});
  EXPECT_TRUE(lib::Is(broken.CondError(), bad));
  EXPECT_TRUE(lib::Is(broken.Find().error(), bad));
}

// A record that carries the id of a stored row overwrites that row, and one with id 0 is inserted
// and gets its new id back. The final count of 2 shows that the first Save added no row.
TEST_F(DoTest, SaveUpsertsByPrimaryKey) {
  Seed(1);
  auto w = *W().First();
  w.Name = "saved";
  ASSERT_FALSE(W().Save(w));
  EXPECT_EQ(W().First()->Name, "saved");
  Widget fresh{0, "new", "new"};
  ASSERT_FALSE(W().Save(fresh));
  EXPECT_GT(fresh.ID, w.ID);
  EXPECT_EQ(*W().Count(), 2);
}

TEST_F(DoTest, RunsInsideATransaction) {
  const lib::Error undo = lib::NewError("undo");
  auto err = db_->Transaction(lib::Context(), [&](lib::pg::Executor& tx) -> lib::Error {
    Widget w{0, "t", "t"};
    if (auto e = W().ReplaceDB(&tx).Create(w)) return e;
    // Reads through the same transaction, which sees its own uncommitted row.
    EXPECT_EQ(*W().ReplaceDB(&tx).Count(), 1);
    // Returning an error rolls the transaction back, and the caller receives that same error; the
    // count afterwards, outside the transaction, is 0.
    return undo;
  });
  EXPECT_TRUE(lib::Is(err, undo));
  EXPECT_EQ(*W().Count(), 0);
}

// A listing run again on the same connection runs its prepared statements by
// name: each of its statements is held once by the session and ran each time.
TEST_F(DoTest, ListingStatementsArePreparedOncePerConnection) {
  Seed(5);
  counter_->seen.clear();
  const auto listing = W().Where(F("name").Like("w%")).Order(F("id").Desc());
  for (int i = 0; i < 2; ++i) {
    // A limit of 2 over five rows fills the page, so the total needs a count statement; that makes
    // the second of the three statements expected below.
    auto page = listing.FindByPage(0, 2);
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->rows.size(), 2u);
    EXPECT_EQ(page->rows[0].Name, "w4");
    EXPECT_EQ(page->total, 5);
    auto one = listing.First();
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(one->Name, "w4");  // the listing's order comes first
  }
  // The set folds the two rounds together: the same SQL text sent twice is one entry, so a text
  // that varied between rounds would raise the size above 3.
  std::set<std::string> sent;
  for (const auto& sql : counter_->seen) sent.insert(sql);
  ASSERT_EQ(sent.size(), 3u);  // the page, its count and the first row
  for (const auto& sql : sent) {
    // pg_prepared_statements lists just the statements of the current session, so this has to run
    // on the connection that ran the listing. The two plan counters add up to the number of
    // executions, and the cast turns the numeric sum back into a bigint for Int64.
    auto r = db_->Exec(lib::Context(),
                       "SELECT count(*), coalesce(sum(generic_plans + custom_plans), 0)::bigint "
                       "FROM pg_prepared_statements WHERE statement = $1",
                       {sql});
    ASSERT_TRUE(r) << r.error().Text();
    // One entry means the statement was prepared once, and the 2 below means both rounds ran it.
    EXPECT_EQ(*r->Int64(0, 0), 1) << sql;
    EXPECT_EQ(*r->Int64(0, 1), 2) << sql;
  }
}

}  // namespace
}  // namespace data::query
