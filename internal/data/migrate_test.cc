#include "internal/data/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/log_capture.h"
#include "testing/postgres.h"

namespace data {
namespace {

namespace fs = std::filesystem;

// A schema of its own per test, and a directory of migration files.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    schema_ = "mig_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (auto& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lib::pg::DBOptions o;
    o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname}};
    auto admin = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(admin) << admin.error().Text();
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"));
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "CREATE SCHEMA " + schema_));
    o.params["options"] = "-c search_path=" + schema_;
    o.pool.max_open = 0;
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    db_ = *db;
    dir_ = fs::temp_directory_path() / ("ur-" + schema_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void File(const std::string& name, const std::string& sql) { std::ofstream(dir_ / name) << sql; }
  Migrator Make() {
    auto files = ReadMigrationFiles(dir_.string());
    EXPECT_TRUE(files) << files.error().Text();
    return Migrator(db_, files ? *files : std::vector<MigrationFile>{}, lib::log::NewForSubModule("db/migrate"));
  }
  std::optional<MigrationState> State() {
    auto m = Make();
    auto v = m.Version(lib::Context());
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  bool TableExists(const std::string& t) {
    auto r = db_->Exec(lib::Context(), "SELECT to_regclass($1) IS NOT NULL", {schema_ + "." + t});
    return r && *r->Bool(0, 0);
  }
  void Record(int64_t v, bool dirty) {
    ASSERT_TRUE(db_->Exec(lib::Context(), "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint, dirty boolean)"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM schema_migrations"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO schema_migrations VALUES ($1, $2)", {v, dirty}));
  }

  std::string schema_;
  lib::pg::DBPtr db_;
  fs::path dir_;
};

TEST_F(MigrateTest, FileNames) {
  File("1_init.up.sql", "");
  File("1_init.down.sql", "");
  File("10_more.up.sql", "");
  File("2_x.y.up.sql", "");
  File("README.md", "");
  File("x_bad.up.sql", "");
  File("3_side.sideways.sql", "");
  auto files = ReadMigrationFiles(dir_.string());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].version, 1);
  EXPECT_FALSE((*files)[0].down_path.empty());
  EXPECT_EQ((*files)[1].version, 2);
  EXPECT_EQ((*files)[1].title, "x.y");
  EXPECT_EQ((*files)[2].version, 10);
  File("1_again.up.sql", "");
  EXPECT_FALSE(ReadMigrationFiles(dir_.string()));
  EXPECT_FALSE(ReadMigrationFiles((dir_ / "missing").string()));
}

TEST_F(MigrateTest, CleanRunRerunAndAFailingFileLeavesNothingHalfDone) {
  File("1_a.up.sql", "CREATE TABLE a (v int); INSERT INTO a VALUES (1);");
  File("2_b.up.sql", "CREATE TABLE b (v int);");
  auto m = Make();
  ASSERT_FALSE(m.PrepareTable(lib::Context()));
  ASSERT_FALSE(m.Up(lib::Context()));
  EXPECT_EQ(State()->version, 2);
  EXPECT_FALSE(State()->dirty);
  EXPECT_TRUE(TableExists("a") && TableExists("b"));
  ASSERT_FALSE(Make().Up(lib::Context()));  // nothing to do

  File("3_c.up.sql", "CREATE TABLE c (v int); SELECT no_such_function();");
  auto err = Make().Up(lib::Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("migration 3 up failed"), std::string::npos) << err.Text();
  EXPECT_EQ(State()->version, 2);
  EXPECT_FALSE(State()->dirty);
  EXPECT_FALSE(TableExists("c"));
}

TEST_F(MigrateTest, PrepareTableKeepsTheNewestRow) {
  ASSERT_TRUE(db_->Exec(lib::Context(), "CREATE TABLE schema_migrations (version bigint, dirty boolean)"));
  ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO schema_migrations VALUES (3,false),(12,false),(7,false)"));
  ASSERT_FALSE(Make().PrepareTable(lib::Context()));
  auto r = db_->Exec(lib::Context(), "SELECT string_agg(version::text, ',') FROM schema_migrations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(0, 0), "12");
}

TEST_F(MigrateTest, DirtyVersionRunsItsDownFileThenUpAgain) {
  testing_support::LogCapture logs;
  File("10_a.up.sql", "CREATE TABLE a (v int);");
  File("10_a.down.sql", "DROP TABLE a;");
  File("12_b.up.sql", "CREATE TABLE b (v int); INSERT INTO b VALUES (12);");
  File("12_b.down.sql", "DROP TABLE b; CREATE TABLE down_ran (v int);");
  ASSERT_FALSE(Make().Up(lib::Context()));
  Record(12, true);
  ASSERT_FALSE(Make().Up(lib::Context()));
  EXPECT_TRUE(logs.Has("Migrate 12 is dirty"));
  EXPECT_TRUE(logs.Has("Rollback Prev version:10"));
  EXPECT_TRUE(logs.Has("RUNNING DOWN MIGRATION 12"));
  EXPECT_TRUE(logs.Has("Run Migration Down Success"));
  EXPECT_TRUE(TableExists("down_ran"));
  EXPECT_TRUE(TableExists("b"));
  EXPECT_EQ(State()->version, 12);
  EXPECT_FALSE(State()->dirty);
}

TEST_F(MigrateTest, DirtyFirstVersionRunsAgain) {
  testing_support::LogCapture logs;
  File("10_a.up.sql", "CREATE TABLE IF NOT EXISTS a (v int); INSERT INTO a VALUES (10);");
  File("11_b.up.sql", "CREATE TABLE b (v int);");
  Record(10, true);
  ASSERT_FALSE(Make().Up(lib::Context()));
  EXPECT_TRUE(logs.Has("Migrate 10 is dirty"));
  auto r = db_->Exec(lib::Context(), "SELECT count(*) FROM a");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Int64(0, 0), 1);
  EXPECT_EQ(State()->version, 11);
}

TEST_F(MigrateTest, RecordedVersionAboveTheFilesIsADowngradeButAGapIsAnError) {
  File("1_a.up.sql", "CREATE TABLE a (v int);");
  File("2_b.up.sql", "CREATE TABLE b (v int);");
  File("10_c.up.sql", "CREATE TABLE c (v int);");
  Record(15, false);
  auto err = Make().Up(lib::Context());
  EXPECT_TRUE(lib::Is(err, ErrMigrationFileNotExist())) << err.Text();
  EXPECT_FALSE(TableExists("a"));

  Record(5, false);
  err = Make().Up(lib::Context());
  ASSERT_TRUE(err);
  EXPECT_FALSE(lib::Is(err, ErrMigrationFileNotExist())) << err.Text();
  EXPECT_FALSE(TableExists("c"));
}

TEST_F(MigrateTest, TwoRunnersAtOnceApplyEachFileOnce) {
  File("1_a.up.sql", "CREATE TABLE a (v int); SELECT pg_sleep(0.3); INSERT INTO a VALUES (1);");
  File("2_b.up.sql", "INSERT INTO a VALUES (2);");
  ASSERT_FALSE(Make().PrepareTable(lib::Context()));
  lib::Error e1, e2;
  std::thread t1([&] { e1 = Make().Up(lib::Context()); });
  std::thread t2([&] { e2 = Make().Up(lib::Context()); });
  t1.join();
  t2.join();
  EXPECT_FALSE(e1) << e1.Text();
  EXPECT_FALSE(e2) << e2.Text();
  auto r = db_->Exec(lib::Context(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(0, 0), "1,2");
}

TEST_F(MigrateTest, AnOlderBookkeepingTableGainsItsMissingColumn) {
  ASSERT_TRUE(db_->Exec(lib::Context(), "CREATE TABLE schema_migrations (version bigint)"));
  ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO schema_migrations VALUES (1)"));
  File("1_a.up.sql", "CREATE TABLE a (id int);");
  File("2_b.up.sql", "CREATE TABLE b (id int);");
  auto m = Make();
  ASSERT_FALSE(m.PrepareTable(lib::Context()));
  ASSERT_FALSE(m.Up(lib::Context()));
  EXPECT_EQ(State()->version, 2);
  EXPECT_FALSE(State()->dirty);
  EXPECT_TRUE(TableExists("b"));
  EXPECT_FALSE(TableExists("a")) << "version 1 was recorded as applied";
}

}  // namespace
}  // namespace data
