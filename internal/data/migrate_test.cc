/*
 * Runs the migrator against a real PostgreSQL cluster, since locking, rollback and catalogue
 * behaviour are what is being checked. The fixture gives each test its own schema and directory; a
 * test writes files, sometimes plants a recorded version, builds a Migrator and then looks at the
 * tables, the recorded state and the captured log. A lib::Error is true when something failed, so
 * ASSERT_FALSE around Up or PrepareTable means success. The last test runs the migrations from the
 * source tree instead of files of its own.
 */
#include "internal/data/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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
  // The schema name comes from the test name. PostgreSQL cuts identifiers at 63 bytes and the
  // prefix takes 4, so test names should stay within 59 characters; the longest here has 57 and
  // gives 61.
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      // Where a database is required, its absence must fail the run; elsewhere the test is
      // skipped. Both macros return from SetUp, and the test body then does not run.
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    schema_ = "mig_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // PostgreSQL folds unquoted names to lower case, so the string is kept in the form the server
    // stores. The cast is needed because tolower is undefined for negative char values.
    for (auto& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lib::pg::DBOptions o;
    o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname}};
    auto admin = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(admin) << admin.error().Text();
    // Clears what an earlier run left behind, because TearDown removes only the directory and
    // leaves the schema in place.
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"));
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "CREATE SCHEMA " + schema_));
    // Sent when a connection starts, so connections opened for db_ resolve unqualified names such
    // as schema_migrations inside this test's schema.
    o.params["options"] = "-c search_path=" + schema_;
    o.pool.max_open = 0;
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    db_ = *db;
    // The process id keeps runs of this test at once (on other clusters) apart.
    dir_ = fs::temp_directory_path() / ("ur-" + schema_ + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // later Make reads it.
  void File(const std::string& name, const std::string& sql) { std::ofstream(dir_ / name) << sql; }
  // Reads the directory anew on each call. A Migrator keeps the list it was built with, so a test
  // that adds a file needs another Make to see it.
  Migrator Make() {
    auto files = ReadMigrationFiles(dir_.string());
    EXPECT_TRUE(files) << files.error().Text();
    return Migrator(db_, files ? *files : std::vector<MigrationFile>{}, lib::log::NewForSubModule("db/migrate"));
  }
  // Gives nothing both when no version is recorded and when the read fails, though a failure is
  // also reported. Tests that dereference the result count on a recorded version.
  std::optional<MigrationState> State() {
    auto m = Make();
    auto v = m.Version(lib::Context());
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  bool TableExists(const std::string& t) {
    // to_regclass yields NULL for an unknown name instead of raising an error, so a missing table
    // reads as false.
    auto r = db_->Exec(lib::Context(), "SELECT to_regclass($1) IS NOT NULL", {schema_ + "." + t});
    return r && *r->Bool(0, 0);
  }
  // Plants a version as if an earlier run had left it. This is how the tests get a dirty row,
  // since the migrator itself writes only clean ones. A failed ASSERT here leaves just this
  // helper, not the calling test.
  void Record(int64_t v, bool dirty) {
    ASSERT_TRUE(db_->Exec(lib::Context(), "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint, dirty boolean)"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM schema_migrations"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO schema_migrations VALUES ($1, $2)", {v, dirty}));
  }

  std::string schema_;
  lib::pg::DBPtr db_;
  fs::path dir_;
};

// Three versions remain from seven files: 1 has both directions, and README.md, the non-numeric
// "x" prefix and the "sideways" direction are ignored. The order 1, 2, 10 shows that versions
// compare as numbers.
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
  // Added after the other checks because a second up file for version 1 makes the whole read fail.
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
  // Running file 1 again would fail on the existing table a, so success shows that nothing was
  // repeated.
  ASSERT_FALSE(Make().Up(lib::Context()));  // nothing to do

  // The first statement works and the second fails, so a missing table c shows that the script was
  // rolled back as a whole.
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
  // The highest version sits in the middle, so keeping the first or the last inserted row would
  // not pass.
  ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO schema_migrations VALUES (3,false),(12,false),(7,false)"));
  ASSERT_FALSE(Make().PrepareTable(lib::Context()));
  auto r = db_->Exec(lib::Context(), "SELECT string_agg(version::text, ',') FROM schema_migrations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(0, 0), "12");
}

// The first Up builds both tables, then 12 is marked dirty. The repair must run the down file of
// 12, record 10 and let the normal pass apply 12 again. The table down_ran is made only by the
// down file, and b exists at the end only if the up file ran after it.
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

// Version 10 is the lowest, so there is nothing to go back to: the repair empties the record and
// both files run from the start. No down file is needed on this path.
TEST_F(MigrateTest, DirtyFirstVersionRunsAgain) {
  testing_support::LogCapture logs;
  File("10_a.up.sql", "CREATE TABLE IF NOT EXISTS a (v int); INSERT INTO a VALUES (10);");
  File("11_b.up.sql", "CREATE TABLE b (v int);");
  Record(10, true);
  ASSERT_FALSE(Make().Up(lib::Context()));
  EXPECT_TRUE(logs.Has("Migrate 10 is dirty"));
  auto r = db_->Exec(lib::Context(), "SELECT count(*) FROM a");
  ASSERT_TRUE(r);
  // One row shows that file 10 ran exactly once in the pass.
  EXPECT_EQ(*r->Int64(0, 0), 1);
  EXPECT_EQ(State()->version, 11);
}

TEST_F(MigrateTest, RecordedVersionAboveTheFilesIsADowngradeButAGapIsAnError) {
  File("1_a.up.sql", "CREATE TABLE a (v int);");
  File("2_b.up.sql", "CREATE TABLE b (v int);");
  File("10_c.up.sql", "CREATE TABLE c (v int);");
  // 15 lies above the highest file, 10, so the error must match ErrMigrationFileNotExist, and no
  // file may run.
  Record(15, false);
  auto err = Make().Up(lib::Context());
  EXPECT_TRUE(lib::Is(err, ErrMigrationFileNotExist())) << err.Text();
  EXPECT_FALSE(TableExists("a"));

  // 5 lies between files 2 and 10, so Up must refuse with a different error and must not go on to
  // file 10.
  Record(5, false);
  err = Make().Up(lib::Context());
  ASSERT_TRUE(err);
  EXPECT_FALSE(lib::Is(err, ErrMigrationFileNotExist())) << err.Text();
  EXPECT_FALSE(TableExists("c"));
}

TEST_F(MigrateTest, TwoRunnersAtOnceApplyEachFileOnce) {
  // The sleep keeps the first runner inside file 1 long enough for the second to arrive while the
  // lock is held. Once it gets the lock, the second reads version 2 and has nothing left to apply.
  File("1_a.up.sql", "CREATE TABLE a (v int); SELECT pg_sleep(0.3); INSERT INTO a VALUES (1);");
  File("2_b.up.sql", "INSERT INTO a VALUES (2);");
  ASSERT_FALSE(Make().PrepareTable(lib::Context()));
  lib::Error e1, e2;
  std::thread t1([&] { e1 = Make().Up(lib::Context()); });
  std::thread t2([&] { e2 = Make().Up(lib::Context()); });
  t1.join();
  t2.join();
  // Each error is written by one thread and read only after both joins, so no further locking is
  // needed.
  EXPECT_FALSE(e1) << e1.Text();
  EXPECT_FALSE(e2) << e2.Text();
  auto r = db_->Exec(lib::Context(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(0, 0), "1,2");
}

// The added dirty column is NULL in the existing row and must read as clean. Version 1 then counts
// as applied, and only file 2 runs.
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

// The unique indexes over live tokens: created on clean data; left out, with
// one warning per table that counts the duplicated keys, where stored rows
// already repeat a key. The start goes on either way.
TEST_F(MigrateTest, LiveTokenIndexesAreLeftOutWithAWarningWhereRowsRepeatAKey) {
  const char* src = std::getenv("UR_SOURCE_DIR");
  ASSERT_TRUE(src);
  auto shipped = ReadMigrationFiles(std::string(src) + "/static/migrations");
  ASSERT_TRUE(shipped) << shipped.error().Text();
  const MigrationFile* indexes = nullptr;
  std::vector<MigrationFile> before;
  // The list is in version order, so this collects exactly the files that precede the index
  // migration. Applying them first gives a schema in which rows can be stored before the indexes
  // are attempted.
  for (const auto& f : *shipped) {
    if (f.title == "unique_live_tokens") indexes = &f;
    else if (!indexes) before.push_back(f);
  }
  ASSERT_TRUE(indexes);

  struct Case {
    const char* name;
    bool duplicates;
  };
  for (const Case c : {Case{"clean", false}, Case{"duplicates", true}}) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case counts only its own messages.
    testing_support::LogCapture logs;
    // Both cases share one schema name. Without a new schema the second case would find the index
    // migration already recorded and skip it.
    ASSERT_TRUE(db_->Exec(lib::Context(), "DROP SCHEMA " + schema_ + " CASCADE"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "CREATE SCHEMA " + schema_));
    ASSERT_FALSE(Migrator(db_, before, lib::log::NewForSubModule("db/migrate")).Up(lib::Context()));
    const std::string secret = "tok-secret-9731";
    // A soft-deleted twin never counts; a live one does.
    ASSERT_TRUE(db_->Exec(lib::Context(),
                          "INSERT INTO user_asset_common (unique_id, type, value, token, deleted_at) VALUES "
                          "('a', 'pin_code', ''::bytea, convert_to($1, 'UTF8'), NULL), "
                          "('b', 'pin_code', ''::bytea, convert_to($1, 'UTF8'), now()), "
                          "('c', 'license', ''::bytea, convert_to($1, 'UTF8'), NULL)",
                          {secret}));
    ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO user_bt (unique_id, token) VALUES ('k1', $1), ('k2', 'other')",
                          {secret}));
    if (c.duplicates) {
      // With the rows above, pin_code now has two live rows for the token (a and d) and license
      // has three (c, e and f). That makes two repeated keys, however many rows each one has.
      ASSERT_TRUE(db_->Exec(lib::Context(),
                            "INSERT INTO user_asset_common (unique_id, type, value, token) VALUES "
                            "('d', 'pin_code', ''::bytea, convert_to($1, 'UTF8')), "
                            "('e', 'license', ''::bytea, convert_to($1, 'UTF8')), "
                            "('f', 'license', ''::bytea, convert_to($1, 'UTF8'))",
                            {secret}));
      ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO user_bt (unique_id, token) VALUES ('k3', $1)", {secret}));
    }

    // As the start opens the migration handle: server warnings to the log.
    auto p = testing_support::TestDatabase();
    lib::pg::DBOptions o;
    o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname},
                {"options", "-c search_path=" + schema_}};
    o.warning_log = lib::log::NewForSubModule("db/migrate");
    auto mdb = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(mdb);
    // Up must succeed in both cases: repeated keys cost the index, not the start.
    ASSERT_FALSE(Migrator(*mdb, *shipped, lib::log::NewForSubModule("db/migrate")).Up(lib::Context()));
    (*mdb)->Close();
    EXPECT_EQ(State()->version, shipped->back().version);

    auto has = [&](const char* index) {
      // Indexes are relations too, so to_regclass finds them just as it finds tables.
      auto r = db_->Exec(lib::Context(), "SELECT to_regclass($1) IS NOT NULL", {schema_ + "." + index});
      return r && *r->Bool(0, 0);
    };
    EXPECT_EQ(has("uniq_user_asset_common_live_type_token"), !c.duplicates);
    EXPECT_EQ(has("uniq_user_bt_live_token"), !c.duplicates);
    const auto warned = logs.Count("left out");
    EXPECT_EQ(warned, c.duplicates ? 2u : 0u);
    if (c.duplicates) {
      // pin_code and license repeat one key each; user_bt one token.
      EXPECT_TRUE(logs.Has("user_asset_common: 2 duplicated live (type, token) keys")) << ::testing::PrintToString(logs.Messages());
      EXPECT_TRUE(logs.Has("user_bt: 1 duplicated live tokens")) << ::testing::PrintToString(logs.Messages());
    } else {
      // The index now refuses a second live row of a key.
      auto dup = db_->Exec(lib::Context(),
                           "INSERT INTO user_asset_common (unique_id, type, value, token) VALUES "
                           "('x', 'pin_code', ''::bytea, convert_to($1, 'UTF8'))",
                           {secret});
      // Row x repeats the type and token of the live row a, so the insert has to fail, and with
      // the unique violation code in particular.
      ASSERT_FALSE(dup);
      EXPECT_EQ(lib::pg::SqlState(dup.error()), lib::pg::kUniqueViolation);
    }
    // Warnings may give counts, but the token value itself must not reach the log.
    EXPECT_EQ(logs.Count(secret), 0u);
  }
}

}  // namespace
}  // namespace data
