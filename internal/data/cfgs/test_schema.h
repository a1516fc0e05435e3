// Test support: a database handle whose search path is a schema of the test's
// own, with the shipped migrations applied.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/data/migrate.h"
#include "lib/pg/db.h"
#include "testing/postgres.h"

namespace data::testdb {

// Drops and remakes the schema, applies static/migrations (from UR_SOURCE_DIR).
// Null after a failed assertion or when no cluster is configured (then skipped).
// A seam, when given, sees the statements of the returned handle (not the migrations').
inline lib::pg::DBPtr OpenMigrated(const std::string& schema, int max_open = 0,
                                   lib::pg::StatementSeamPtr seam = nullptr) {
  auto p = testing_support::TestDatabase();
  if (!p) {
    if (testing_support::DatabaseRequired()) ADD_FAILURE() << "no test database";
    return nullptr;
  }
  lib::pg::DBOptions o;
  o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname}};
  auto admin = lib::pg::DB::Open(lib::Context(), o);
  if (!admin) {
    ADD_FAILURE() << admin.error().Text();
    return nullptr;
  }
  EXPECT_TRUE((*admin)->Exec(lib::Context(), "DROP SCHEMA IF EXISTS " + lib::pg::QuoteIdent(schema) + " CASCADE"));
  EXPECT_TRUE((*admin)->Exec(lib::Context(), "CREATE SCHEMA " + lib::pg::QuoteIdent(schema)));
  o.params["options"] = "-c search_path=" + schema;
  o.pool.max_open = max_open;
  auto db = lib::pg::DB::Open(lib::Context(), o);
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    return nullptr;
  }
  const char* src = std::getenv("UR_SOURCE_DIR");
  if (!src) {
    ADD_FAILURE() << "UR_SOURCE_DIR unset";
    return nullptr;
  }
  auto files = ReadMigrationFiles(std::string(src) + "/static/migrations");
  if (!files) {
    ADD_FAILURE() << files.error().Text();
    return nullptr;
  }
  Migrator m(*db, *files, lib::log::NewForSubModule("db/migrate"));
  if (auto err = m.Up(lib::Context())) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  if (!seam) return *db;
  o.seam = std::move(seam);
  auto seen = lib::pg::DB::Open(lib::Context(), o);
  if (!seen) {
    ADD_FAILURE() << seen.error().Text();
    return nullptr;
  }
  return *seen;
}

}  // namespace data::testdb

// In a fixture's SetUp: db_ = the migrated handle, or skip / stop.
#define UR_OPEN_MIGRATED(db_, schema)                                           \
  do {                                                                         \
    if (!::testing_support::TestDatabase()) {                                  \
      if (::testing_support::DatabaseRequired()) FAIL() << "no test database"; \
      GTEST_SKIP() << "no PostgreSQL test cluster";                            \
    }                                                                          \
    db_ = ::data::testdb::OpenMigrated(schema);                                \
    ASSERT_TRUE(db_);                                                          \
  } while (0)
