// The database service: opens the main pool through the statement seam,
// installs the column cipher when the database is encrypted, checks that the
// data was written with the same cipher, and brings the schema up to date.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/data/vault/vault.h"
#include "lib/db_hook/hook_driver.h"
#include "lib/log/logger.h"
#include "lib/pg/db.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace data {

// The process's one statement seam: made on the first call, the same afterwards.
lib::db_hook::HookDriverPtr NewHookDriver();

// The connection parameters from db.username, db.password, db.host, db.port and
// the database name; empty values are left out. Values go to libpq as they are,
// so blanks and quotes need no quoting.
std::map<std::string, std::string> CreateDatabaseSource(const wrapper::prop::Props& props, const std::string& dbname);

// "URL cannot be empty", "no scheme", else the text before the first ":".
lib::Result<std::string> SchemeFromURL(const std::string& url);

// Opens a handle with the service's settings.
lib::Result<lib::pg::DBPtr> CreateGormDB(const lib::Context& ctx, const wrapper::prop::Props& props,
                                         const std::string& dbname, lib::pg::SqlLoggerPtr sql_log,
                                         lib::pg::StatementSeamPtr seam, lib::pg::PoolOptions pool);

class DatabaseService {
 public:
  // Lock waits at start (the key check, the migrations) end after this.
  static constexpr std::chrono::seconds kStartLockTimeout{60};

  // InitDBEngine, then ApplyMigrations. Cancelling start (a stop signal
  // during the start) ends the connect, lock waits and migrations.
  static lib::Result<std::shared_ptr<DatabaseService>> New(std::shared_ptr<wrapper::prop::Props> props,
                                                           vault::VaultServicePtr vault,
                                                           lib::db_hook::HookDriverPtr hook_driver,
                                                           const lib::Context& start = lib::Context());

  lib::Error InitDBEngine();
  lib::Error ApplyMigrations();
  // Empties every table but schema_migrations and restarts the NFC display ids;
  // the service keeps a working handle.
  lib::Error Reset();
  // The main handle.
  lib::pg::DBPtr GormDB() const { return db_; }

 private:
  DatabaseService(std::shared_ptr<wrapper::prop::Props> props, vault::VaultServicePtr vault,
                  lib::db_hook::HookDriverPtr hook_driver);
  lib::pg::SqlLoggerPtr NewSqlLogger() const;
  lib::Error CheckColumnKey(bool encrypted, const std::string& key, const std::string& iv);
  lib::Error CheckKeysLocked(const lib::Context& ctx, lib::pg::Executor& tx, bool encrypted, const std::string& key,
                             const std::string& iv);

  lib::log::LoggerPtr l;
  std::shared_ptr<wrapper::prop::Props> props_;
  lib::pg::DBPtr db_;
  vault::VaultServicePtr vault_;
  lib::db_hook::HookDriverPtr hookDriver_;
  lib::Context start_;
};
using DatabaseServicePtr = std::shared_ptr<DatabaseService>;

}  // namespace data
