#include "internal/data/query/do.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/fake_clock.h"
#include "testing/postgres.h"

namespace data::query {
namespace {

struct Widget {
  uint64_t ID = 0;
  std::string UniqueID;
  std::string Name;
  std::string Kind;
  int64_t Score = 0;
  std::optional<std::string> Note;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  DeletedAt Deleted;
};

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
  std::mutex mu;
  std::vector<std::string> seen;
  lib::Error Intercept(const lib::Context&, std::string_view sql, const lib::pg::Args&) override {
    std::lock_guard<std::mutex> l(mu);
    seen.emplace_back(sql);
    return {};
  }
  size_t Counts() {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& s : seen) n += s.find("count(*)") != std::string::npos;
    return n;
  }
};

class DoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP();
    }
    lib::pg::DBOptions o;
    o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname}};
    o.seam = counter_;
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(db_->Exec(lib::Context(), "DROP TABLE IF EXISTS widget"));
    ASSERT_TRUE(db_->Exec(lib::Context(),
                          "CREATE TABLE widget (id bigserial PRIMARY KEY, unique_id text NOT NULL, name text NOT NULL, "
                          "kind text DEFAULT 'USER', score bigint NOT NULL DEFAULT 0, note text, "
                          "created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                          "updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP, deleted_at timestamptz)"));
  }
  Do<Widget> W() const { return Do<Widget>(WidgetSchema(), db_.get()); }
  Field F(const char* c) const { return Field("widget", c); }
  void Seed(int n) {
    std::vector<Widget> ws;
    for (int i = 0; i < n; ++i) ws.push_back(Widget{0, "u" + std::to_string(i), "w" + std::to_string(i)});
    ASSERT_FALSE(W().Create(ws));
  }

  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  lib::pg::DBPtr db_;
};

TEST_F(DoTest, CreateFillsDefaultsAndReadsBackDatabaseValues) {
  std::vector<Widget> none;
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
  EXPECT_EQ(got->CreatedAt, w.CreatedAt);

  std::vector<Widget> batch = {Widget{0, "a", "a"}, Widget{0, "b", "b", "VISITOR"}, Widget{0, "c", "c"}};
  ASSERT_FALSE(W().Create(batch));
  EXPECT_EQ(batch[1].Kind, "VISITOR");
  EXPECT_LT(batch[0].ID, batch[2].ID);
}

TEST_F(DoTest, ReadsAndNotFound) {
  Seed(3);
  auto miss = W().Where(F("name").EqValue(std::string("nope"))).First();
  ASSERT_FALSE(miss);
  EXPECT_TRUE(lib::Is(miss.error(), ErrRecordNotFound()));
  auto all = W().Where(F("name").EqValue(std::string("nope"))).Find();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(W().Last()->Name, "w2");
  EXPECT_EQ(W().Order(F("name").Desc()).Take()->Name, "w2");
  EXPECT_EQ(*W().Where(F("name").InValues({std::string("w0"), std::string("w2")})).Count(), 2);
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
  EXPECT_EQ(*W().Where(F("name").Like("%" + EscapeLike("%_") + "%")).Count(), 1);
  EXPECT_TRUE(W().GetFieldByName("unique_id"));
  EXPECT_FALSE(W().GetFieldByName("nope"));
}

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
  EXPECT_TRUE(lib::Is(W().FindInBatches(3, [&](std::vector<Widget>&, int) { return stop; }), stop));
}

TEST_F(DoTest, SoftDeleteScopeAndUnscoped) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  SetClock(clock);
  Seed(2);
  auto one = W().Where(F("name").EqValue(std::string("w0")));
  EXPECT_EQ(*one.Delete(), 1);
  EXPECT_EQ(*one.Delete(), 0);  // already deleted
  EXPECT_EQ(*W().Count(), 1);
  auto gone = one.Unscoped().First();
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Deleted);
  EXPECT_EQ(*gone->Deleted, std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now()));
  // Updates skip deleted rows too.
  EXPECT_EQ(*W().Where(F("name").EqValue(std::string("w0"))).Update(F("score"), int64_t{5}), 0);
  EXPECT_EQ(*one.Unscoped().Delete(), 1);
  EXPECT_EQ(*W().Unscoped().Count(), 1);
  // Without a condition nothing is written.
  EXPECT_TRUE(lib::Is(W().Delete().error(), ErrMissingWhereClause()));
  EXPECT_TRUE(lib::Is(W().Update(F("score"), int64_t{1}).error(), ErrMissingWhereClause()));
  SetClock(nullptr);
}

TEST_F(DoTest, UpdatesSetUpdatedAtAndNonZeroFields) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  SetClock(clock);
  Seed(1);
  auto q = W().Where(F("unique_id").EqValue(std::string("u0")));
  EXPECT_EQ(*q.Update(F("score"), int64_t{3}), 1);
  auto w = q.First();
  EXPECT_EQ(w->Score, 3);
  EXPECT_EQ(w->UpdatedAt, std::chrono::time_point_cast<std::chrono::microseconds>(clock->Now()));
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(*q.UpdateColumn(F("score"), int64_t{4}), 1);
  EXPECT_EQ(q.First()->UpdatedAt, w->UpdatedAt);  // UpdateColumn leaves it
  Widget change;
  change.Name = "renamed";
  EXPECT_EQ(*q.Updates(change), 1);
  auto after = q.First();
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->Score, 4);  // zero fields are not written
  EXPECT_EQ(*q.UpdateSimple({F("score").AddValue(10), F("note").ValueOf(std::string("n"))}), 1);
  EXPECT_EQ(q.First()->Score, 14);
  EXPECT_EQ(q.First()->Note, "n");
  SetClock(nullptr);
}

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
    EXPECT_EQ(*W().ReplaceDB(&tx).Count(), 1);
    return undo;
  });
  EXPECT_TRUE(lib::Is(err, undo));
  EXPECT_EQ(*W().Count(), 0);
}

}  // namespace
}  // namespace data::query
