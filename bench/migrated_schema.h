// A benchmark's own schema on the test server: made afresh (dropped at exit)
// and migrated, with a bare libpq connection on it beside the project's
// handle, for benchmarks that compare the project's reads with bare libpq.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "internal/data/migrate.h"
#include "lib/log/logger.h"

namespace bench {

struct MigratedSchema {
  std::string skip;  // why the benchmark cannot run; empty when ready
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
};

// Needs UR_BENCH_SOURCE_DIR (the migrations' tree) and UR_TEST_PGHOST.
inline MigratedSchema OpenMigratedSchema(const std::string& schema) {
  MigratedSchema r;
  if (Env("UR_TEST_PGHOST").empty()) {
    r.skip = "UR_TEST_PGHOST unset: no database to measure against";
    return r;
  }
  r.bare = PQconnectdb(ConnInfo("-c search_path=" + schema).c_str());
  if (PQstatus(r.bare) != CONNECTION_OK) {
    r.skip = std::string("connect: ") + PQerrorMessage(r.bare);
    return r;
  }
  PQsetNoticeProcessor(r.bare, [](void*, const char*) {}, nullptr);
  PQclear(PQexec(r.bare, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema).c_str()));
  static std::vector<std::string>& made = *new std::vector<std::string>;
  made.push_back(schema);
  if (made.size() == 1)
    std::atexit([] {
      for (const auto& s : made) DropSchema(s.c_str());
    });
  auto db = OpenLayer(schema);
  if (!db) {
    r.skip = "open: " + db.error().Text();
    return r;
  }
  r.db = *db;
  auto files = data::ReadMigrationFiles(std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations");
  if (!files) {
    r.skip = "migrations: " + files.error().Text();
    return r;
  }
  if (auto err = data::Migrator(r.db, *files, lib::log::NewForSubModule("db/migrate")).Up(lib::Context()))
    r.skip = "migrate: " + err.Text();
  return r;
}

}  // namespace bench
