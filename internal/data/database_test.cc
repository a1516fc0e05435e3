/*
 * Runs the database service against a real PostgreSQL server, with one new database for each test.
 * The fixture creates the database and points the properties at it; Start then goes through the
 * whole service start with fixed keys in place of a real vault. Tests change a property, a key or
 * a row between starts and check whether the next start is accepted, and with which message. The
 * cipher is process-wide, so the fixture sets it back around each test.
 */
#include "internal/data/database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lib/ciphers/ciphers.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "wrapper/prop/prop.h"

namespace data {
namespace {

// Every instance starts with the same four values, so two separate instances count as the same
// vault until a test changes a field. The fail switch affects GetPQKey only, the first key the
// service asks for.
struct FixedKeys final : vault::VaultService {
  std::string key = std::string(32, 'k'), iv = std::string(32, 'i');
  std::string ldb_key = std::string(32, 'l'), ldb_iv = std::string(32, 'j');
  bool fail = false;
  lib::Result<std::string> GetLDBIV() override { return ldb_iv; }
  lib::Result<std::string> GetLDBKey() override { return ldb_key; }
  lib::Result<std::string> GetPQKey() override {
    if (fail) return lib::Fail(lib::NewError("vault locked"));
    return key;
  }
  lib::Result<std::string> GetPQIV() override { return iv; }
};

// A fresh database per test, and properties that point at it.
class DatabaseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      // Where a database is required its absence is a failure; elsewhere the test is skipped.
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP();
    }
    params_ = *p;
    name_ = p->dbname + "_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // PostgreSQL folds unquoted names to lower case in CREATE DATABASE, while the connection
    // parameter is taken literally, so a mixed-case test name would create one database and look
    // for another.
    for (auto& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Clears what an interrupted earlier run may have left under the same name.
    Admin("DROP DATABASE IF EXISTS " + name_);
    Admin("CREATE DATABASE " + name_);
    props_ = Props(name_);
    lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
  }
  void TearDown() override {
    lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
    // name_ is still empty when SetUp skipped. FORCE ends the connections of services that are
    // still open, which would otherwise block the drop.
    if (!name_.empty()) Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  void Admin(const std::string& sql) {
    lib::pg::DBOptions o;
    // Connects to the postgres database, since a database cannot be dropped over a connection to
    // itself.
    o.params = {{"host", params_.host}, {"port", params_.port}, {"user", params_.user}, {"dbname", "postgres"}};
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(lib::Context(), sql)) << sql;
  }
  std::shared_ptr<wrapper::prop::PropsImpl> Props(const std::string& dbname) {
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    props->Set("db.host", params_.host);
    props->Set("db.port", params_.port);
    props->Set("db.username", params_.user);
    props->Set("db.password", "");
    props->Set("db.name", dbname);
    const char* src = std::getenv("UR_SOURCE_DIR");
    props->Set("path.static", std::string(src ? src : ".") + "/static");
    return props;
  }
  lib::Result<DatabaseServicePtr> Start(std::shared_ptr<FixedKeys> keys = std::make_shared<FixedKeys>()) {
    return DatabaseService::New(props_, keys, lib::db_hook::NewHookDriver());
  }
  bool Exists(DatabaseService& s, const std::string& table) {
    // to_regclass gives NULL for an unknown name instead of an error, so a missing table reads as
    // false.
    auto r = s.GormDB()->Exec(lib::Context(), "SELECT to_regclass($1) IS NOT NULL", {table});
    return r && *r->Bool(0, 0);
  }

  testing_support::PgParams params_;
  std::string name_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_;
};

TEST_F(DatabaseServiceTest, ConnectionSourceLeavesOutEmptyValues) {
  auto src = CreateDatabaseSource(*props_, "db x");
  EXPECT_EQ(src.count("password"), 0u);
  EXPECT_EQ(src["dbname"], "db x");
  EXPECT_EQ(src["sslmode"], "disable");
  EXPECT_EQ(SchemeFromURL("").error().Text(), "URL cannot be empty");
  EXPECT_EQ(SchemeFromURL("nothing").error().Text(), "no scheme");
  EXPECT_EQ(SchemeFromURL(":x").error().Text(), "no scheme");
  EXPECT_EQ(*SchemeFromURL("file:///a:b"), "file");
}

TEST_F(DatabaseServiceTest, MigratesAndKeepsAWorkingHandleAfterReset) {
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(Exists(**s, "user_asset"));
  auto v = (*s)->GormDB()->Exec(lib::Context(), "SELECT count(*) FROM schema_migrations WHERE NOT dirty");
  ASSERT_TRUE(v);
  // The bookkeeping table holds a single row with the current version, not one row per migration.
  EXPECT_EQ(*v->Int64(0, 0), 1);
  ASSERT_TRUE((*s)->GormDB()->Exec(lib::Context(),
                                   "INSERT INTO user_asset (unique_id, asset_id, type) VALUES ('u', 'a', 'nfc')"));
  ASSERT_FALSE((*s)->Reset());
  // Uses the handle again after Reset, which shows that it was left open as well as that the table
  // is empty.
  auto n = (*s)->GormDB()->Exec(lib::Context(), "SELECT count(*) FROM user_asset");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n->Int64(0, 0), 0);
}

TEST_F(DatabaseServiceTest, SkipMigrationTouchesNothing) {
  props_->Set("db.skip_migration", true);
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(Exists(**s, "schema_migrations"));
  EXPECT_FALSE(Exists(**s, "user_asset"));
}

TEST_F(DatabaseServiceTest, NewerRecordedVersionIsADowngrade) {
  testing_support::LogCapture logs;
  auto s = Start();
  ASSERT_TRUE(s);
  // 9999 stands above the versions of the migration files, so the second start meets a version it
  // has no file for.
  ASSERT_TRUE((*s)->GormDB()->Exec(lib::Context(), "UPDATE schema_migrations SET version = 9999"));
  ASSERT_TRUE(Start()) << "a newer database must not stop the start";
  EXPECT_TRUE(logs.Has("consider it is downgrade action, dont panic"));
}

TEST_F(DatabaseServiceTest, StartFailures) {
  auto keys = std::make_shared<FixedKeys>();
  // The vault is asked only after the connection has been opened, so this error also shows that
  // the database could be reached.
  keys->fail = true;
  props_->Set("db.encrypted", true);
  auto s = Start(keys);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "GetPQKey failed: vault locked");

  props_->Set("db.encrypted", false);
  props_->Set("db.port", "1");
  s = Start();
  ASSERT_FALSE(s);
  // Only the prefix is compared, because the rest of the text comes from the connection failure.
  EXPECT_NE(s.error().Text().find("init database engine failed"), std::string::npos) << s.error().Text();
}

TEST_F(DatabaseServiceTest, RefusesAChangedColumnKeyOrEncryptionSwitch) {
  props_->Set("db.encrypted", true);
  ASSERT_TRUE(Start()) << "first start records the key";
  ASSERT_TRUE(Start()) << "the same key starts again";
  auto other = std::make_shared<FixedKeys>();
  other->key = std::string(32, 'o');
  auto s = Start(other);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("not the key the database's columns were encrypted with"), std::string::npos)
      << s.error().Text();
  // No credential rows were written, so the refusal comes from the recorded key alone.
  props_->Set("db.encrypted", false);
  s = Start();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("db.encrypted is false but"), std::string::npos) << s.error().Text();
}

TEST_F(DatabaseServiceTest, EncryptionTurnsOnOnlyWhileNothingIsStored) {
  auto sql = [&](DatabaseService& s, const std::string& stmt) {
    ASSERT_TRUE(s.GormDB()->Exec(lib::Context(), stmt)) << stmt;
  };
  // Off, then on with no rows: allowed, and the key is recorded from then on.
  auto off = Start();
  ASSERT_TRUE(off) << off.error().Text();
  props_->Set("db.encrypted", true);
  auto on = Start();
  ASSERT_TRUE(on) << on.error().Text();
  auto other = std::make_shared<FixedKeys>();
  other->key = std::string(32, 'o');
  EXPECT_FALSE(Start(other)) << "the key is recorded now";

  // Off, then on with rows written in clear: refused.
  lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
  // Without the record the database looks like one used only with encryption off, so the next
  // start has to judge by the stored values.
  sql(**on, "DELETE FROM ur_column_key_check");
  sql(**on, "INSERT INTO user_asset_nfc (unique_id, token) VALUES ('c1', 'tok')");
  auto s = Start();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("db.encrypted is true but the database's columns were written with db.encrypted false"),
            std::string::npos)
      << s.error().Text();
  // The credential row is removed first, so that the settings row alone has to cause the next
  // refusal.
  sql(**on, "DELETE FROM user_asset_nfc");
  sql(**on, "INSERT INTO leveldb (key, value, status) VALUES ('k', 'v', 1)");
  EXPECT_FALSE(Start()) << "settings written in clear count too";
  sql(**on, "DELETE FROM leveldb");

  // On with data: a changed column key or settings key is refused.
  ASSERT_TRUE(Start());
  sql(**on, "INSERT INTO user_asset_nfc (unique_id, token) VALUES ('c2', 'tok')");
  sql(**on, "INSERT INTO leveldb (key, value, status) VALUES ('k', 'v', 1)");
  // Rows are present now, but a matching record exists, so the test for stored values is not
  // reached.
  ASSERT_TRUE(Start()) << "the same keys start again";
  auto flipped = std::make_shared<FixedKeys>();
  // Changes a single bit, turning the eighth letter from l into m. The column key stays the same,
  // so the error has to name the settings key.
  flipped->ldb_key[7] ^= 1;
  s = Start(flipped);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("the vault's settings key is not the key the settings were encrypted with"),
            std::string::npos)
      << s.error().Text();
  s = Start(other);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("not the key the database's columns were encrypted with"), std::string::npos)
      << s.error().Text();
}

TEST_F(DatabaseServiceTest, ConcurrentFirstStarts) {
  // Two processes' worth of start-ups on one new database at once: both get
  // through the table creation; with different keys, exactly one is refused.
  for (bool same_keys : {true, false}) {
    // The outcome depends on how the threads interleave, so each case is tried three times.
    for (int round = 0; round < 3; ++round) {
      // Called by hand to get a new database for each round; the framework's own calls cover only
      // the first set-up and the last clean-up.
      TearDown();
      SetUp();
      props_->Set("db.encrypted", true);
      auto a = std::make_shared<FixedKeys>(), b = std::make_shared<FixedKeys>();
      if (!same_keys) b->key = std::string(32, 'b');
      // Both results begin as failures, so a start that did not assign its result cannot pass for
      // a success.
      lib::Result<DatabaseServicePtr> ra = lib::Fail(lib::NewError("not run")), rb = ra;
      std::thread ta([&] { ra = Start(a); });
      std::thread tb([&] { rb = Start(b); });
      ta.join();
      tb.join();
      if (same_keys) {
        EXPECT_TRUE(ra) << ra.error().Text();
        EXPECT_TRUE(rb) << rb.error().Text();
      } else {
        // Either thread may win. The schema lock puts the checks in sequence, so the second one
        // finds the first one's key recorded and is refused.
        EXPECT_NE(ra.has_value(), rb.has_value()) << (ra ? rb.error().Text() : ra.error().Text());
        const auto& refused = ra ? rb : ra;
        if (!refused) {
          EXPECT_NE(refused.error().Text().find("not the key the database's columns were encrypted with"),
                    std::string::npos)
              << refused.error().Text();
        }
      }
    }
  }
}

}  // namespace
}  // namespace data
