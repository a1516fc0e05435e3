// A benchmark's own schema on the test server: made afresh (dropped at exit)
// and migrated, with a bare libpq connection on it beside the project's
// handle, for benchmarks that compare the project's reads with bare libpq.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "internal/data/migrate.h"
#include "bench/bench_support.h"
#include "lib/ciphers/ciphers.h"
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

// The column cipher's key and IV of the benchmarks that seed encrypted rows.
inline constexpr char kCipherKey[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kCipherIV[] = "fedcba9876543210";

// OpenMigratedSchema with quiet logs and the column cipher on (kCipherKey, kCipherIV).
inline MigratedSchema OpenCipheredSchema(const std::string& schema) {
  lib::log::SetSubModuleFactory(std::make_shared<QuietLogs>());
  const std::string key(kCipherKey), iv(kCipherIV);
  auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(key.begin(), key.end()),
                                                         lib::ciphers::Bytes(iv.begin(), iv.end()));
  if (auto err = aes->Prepare()) {
    MigratedSchema r;
    r.skip = "cipher: " + err.Text();
    return r;
  }
  lib::ciphers::SetCIPHER(aes);
  return OpenMigratedSchema(schema);
}

}  // namespace bench
