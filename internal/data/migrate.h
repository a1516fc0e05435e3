// Schema migrations: numbered SQL files "<version>_<title>.up.sql" and
// ".down.sql" in one directory, the applied version in `schema_migrations`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/log/logger.h"
#include "lib/pg/db.h"

namespace data {

struct MigrationFile {
  int64_t version = 0;
  std::string title;
  std::string up_path;
  std::string down_path;  // empty when the version has no down file
};

// The migration files of dir, in ascending version order. Names that do not
// follow the pattern are ignored; two files for one version and direction are an error.
lib::Result<std::vector<MigrationFile>> ReadMigrationFiles(const std::string& dir);

// The error when the recorded version is newer than every file (an older
// release installed over a newer database).
const lib::Error& ErrMigrationFileNotExist();

// Takes the schema lock (a transaction-scoped advisory lock, waiting at most
// timeout) that start-ups hold while they create or change the bookkeeping
// tables and the schema; rolling the transaction back releases it.
lib::Result<std::unique_ptr<lib::pg::Tx>> LockSchema(const lib::Context& ctx, lib::pg::DB& db,
                                                     std::chrono::seconds timeout = std::chrono::seconds(15));

struct MigrationState {
  int64_t version = 0;
  bool dirty = false;
};

class Migrator {
 public:
  struct Options {
    std::chrono::seconds lock_timeout{15};
  };
  Migrator(lib::pg::DBPtr db, std::vector<MigrationFile> files, lib::log::LoggerPtr l, Options opts);
  Migrator(lib::pg::DBPtr db, std::vector<MigrationFile> files, lib::log::LoggerPtr l)
      : Migrator(std::move(db), std::move(files), std::move(l), Options()) {}

  // Creates `schema_migrations` when missing and keeps only its newest row.
  lib::Error PrepareTable(const lib::Context& ctx);
  // The recorded version, or nothing when none is recorded.
  lib::Result<std::optional<MigrationState>> Version(const lib::Context& ctx);
  // Repairs a dirty version, then applies every newer up file, each file and
  // its version record in one transaction, under an advisory lock so that two
  // processes never migrate at once.
  lib::Error Up(const lib::Context& ctx);

 private:
  lib::Error PrepareLocked(const lib::Context& ctx);
  lib::Error RepairDirty(const lib::Context& ctx, lib::pg::Executor& ex, const MigrationState& st);
  lib::Error Apply(const lib::Context& ctx, const MigrationFile& f, bool down, int64_t new_version);

  lib::pg::DBPtr db_;
  std::vector<MigrationFile> files_;
  lib::log::LoggerPtr l_;
  Options opts_;
};

}  // namespace data
