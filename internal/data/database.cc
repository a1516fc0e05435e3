#include "internal/data/database.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <mutex>

#include "internal/data/migrate.h"
#include "lib/ciphers/ciphers.h"
#include "lib/format.h"
#include "wrapper/prop/prop.h"

namespace data {

namespace {

// The main pool's limits; the migration pool keeps no limits.
lib::pg::PoolOptions MainPool() {
  lib::pg::PoolOptions p;
  p.max_open = 8;
  p.max_idle = 1;
  p.max_lifetime = std::chrono::hours(1);
  p.max_idle_time = std::chrono::minutes(5);
  return p;
}

lib::pg::PoolOptions MigrationPool() {
  lib::pg::PoolOptions p;
  p.max_open = 0;
  p.max_idle = 2;
  p.max_lifetime = std::chrono::nanoseconds(0);
  p.max_idle_time = std::chrono::nanoseconds(0);
  return p;
}

// Writes every SQL log line at warning level through the service's logger.
lib::pg::SqlLoggerPtr SqlLog(lib::log::LoggerPtr l, bool show_sql) {
  return lib::pg::NewSqlLogger({std::move(l), show_sql, std::chrono::seconds(1)});
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

}  // namespace

lib::db_hook::HookDriverPtr NewHookDriver() {
  static std::once_flag once;
  static lib::db_hook::HookDriverPtr driver;
  std::call_once(once, [] { driver = lib::db_hook::NewHookDriver(); });
  return driver;
}

std::map<std::string, std::string> CreateDatabaseSource(const wrapper::prop::Props& props, const std::string& dbname) {
  std::map<std::string, std::string> pairs = {
      {"sslmode", "disable"},
      {"options", "-c TimeZone=UTC"},
      {"user", props.GetString("db.username")},
      {"password", props.GetString("db.password")},
      {"host", props.GetString("db.host")},
      {"port", props.GetString("db.port")},
      {"dbname", dbname},
  };
  for (auto it = pairs.begin(); it != pairs.end();) it = it->second.empty() ? pairs.erase(it) : std::next(it);
  return pairs;
}

lib::Result<std::string> SchemeFromURL(const std::string& url) {
  if (url.empty()) return lib::Fail(lib::NewError("URL cannot be empty"));
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return lib::Fail(lib::NewError("no scheme"));
  return url.substr(0, colon);
}

lib::Result<lib::pg::DBPtr> CreateGormDB(const lib::Context& ctx, const wrapper::prop::Props& props,
                                         const std::string& dbname, lib::pg::SqlLoggerPtr sql_log,
                                         lib::pg::StatementSeamPtr seam, lib::pg::PoolOptions pool) {
  lib::pg::DBOptions o;
  o.params = CreateDatabaseSource(props, dbname);
  o.pool = pool;
  o.seam = std::move(seam);
  o.sql_log = std::move(sql_log);
  return lib::pg::DB::Open(ctx, std::move(o));
}

DatabaseService::DatabaseService(std::shared_ptr<wrapper::prop::Props> props, vault::VaultServicePtr vault,
                                 lib::db_hook::HookDriverPtr hook_driver)
    : l(lib::log::NewForSubModule("db/DatabaseService")),
      props_(std::move(props)),
      vault_(std::move(vault)),
      hookDriver_(std::move(hook_driver)) {}

lib::Result<std::shared_ptr<DatabaseService>> DatabaseService::New(std::shared_ptr<wrapper::prop::Props> props,
                                                                   vault::VaultServicePtr vault,
                                                                   lib::db_hook::HookDriverPtr hook_driver,
                                                                   const lib::Context& start) {
  std::shared_ptr<DatabaseService> s(new DatabaseService(std::move(props), std::move(vault), std::move(hook_driver)));
  s->start_ = start;
  if (auto err = s->InitDBEngine()) {
    s->l->Warnf("init db engine failed %v", err);
    return lib::Fail(err);
  }
  if (auto err = s->ApplyMigrations()) {
    s->l->Warnf("apply migrations failed %v", err);
    return lib::Fail(err);
  }
  return s;
}

lib::pg::SqlLoggerPtr DatabaseService::NewSqlLogger() const { return SqlLog(l, props_->GetBool("db.show_sql")); }

lib::Error DatabaseService::InitDBEngine() {
  l->Infof("init database engine");
  auto db = CreateGormDB(start_, *props_, props_->GetString("db.name"), NewSqlLogger(), hookDriver_, MainPool());
  if (!db) {
    l->Infof("init database engine failed: %v", db.error());
    return lib::Wrapf(db.error(), "init database engine failed");
  }
  bool encrypted = props_->GetBool("db.encrypted");
  std::string key, iv;
  if (encrypted) {
    auto k = vault_ ? vault_->GetPQKey() : lib::Result<std::string>(lib::Fail(lib::NewError("no vault")));
    if (!k) {
      auto err = lib::Wrap(k.error(), "GetPQKey failed");
      l->Warnf("createDatabaseCipher failed %v", err);
      return err;
    }
    auto i = vault_->GetPQIV();
    if (!i) {
      auto err = lib::Wrap(i.error(), "GetPQIV failed");
      l->Warnf("createDatabaseCipher failed %v", err);
      return err;
    }
    key = *k;
    iv = *i;
    auto block = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(key.begin(), key.end()),
                                                             lib::ciphers::Bytes(iv.begin(), iv.end()));
    if (auto err = block->Prepare()) {
      auto wrapped = lib::Wrap(err, "prepare encryptDBBlock failed");
      l->Warnf("createDatabaseCipher failed %v", wrapped);
      return wrapped;
    }
    lib::ciphers::SetCIPHER(block);
  } else {
    l->Warnf("db.encrypted is false: credential columns are stored without encryption");
  }
  db_ = *db;
  return CheckColumnKey(encrypted, key, iv);
}

// The database remembers how its columns are encrypted, so that a changed
// db.encrypted or a changed vault key is refused instead of reading noise.
lib::Error DatabaseService::CheckColumnKey(bool encrypted, const std::string& key, const std::string& iv) {
  auto [ctx, cancel] = start_.WithTimeout(kStartLockTimeout);
  if (auto r = db_->Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS ur_column_key_check (id integer PRIMARY KEY, "
                         "encrypted boolean NOT NULL, key_check text NOT NULL, "
                         "created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP)");
      !r)
    return lib::Wrap(r.error(), "create ur_column_key_check failed");
  std::string check;
  if (encrypted) {
    static const char kText[] = "user radidi column key check";
    std::string material = key + '\0' + iv;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), material.data(), static_cast<int>(material.size()),
              reinterpret_cast<const unsigned char*>(kText), sizeof kText - 1, mac, &len))
      return lib::NewError("column key check: HMAC failed");
    check = Hex(mac, len);
  }
  auto row = db_->Exec(ctx, "SELECT encrypted, key_check FROM ur_column_key_check WHERE id = 1");
  if (!row) return lib::Wrap(row.error(), "read ur_column_key_check failed");
  if (row->Rows() == 0) {
    auto ins = db_->Exec(ctx,
                         "INSERT INTO ur_column_key_check (id, encrypted, key_check) VALUES (1, $1, $2) "
                         "ON CONFLICT (id) DO NOTHING",
                         {encrypted, check});
    if (!ins) return lib::Wrap(ins.error(), "write ur_column_key_check failed");
    return {};
  }
  bool was_encrypted = *row->Bool(0, 0);
  if (was_encrypted != encrypted)
    return lib::Errorf(
        "db.encrypted is %v but the database's columns were written with db.encrypted %v: refusing to start "
        "rather than misread them",
        encrypted, was_encrypted);
  if (encrypted && std::string(row->Text(0, 1)) != check)
    return lib::NewError(
        "the vault's database key is not the key the database's columns were encrypted with: refusing to start "
        "rather than misread them");
  return {};
}

lib::Error DatabaseService::ApplyMigrations() {
  l->Infof("migrate database");
  if (props_->GetBool("db.skip_migration")) {
    l->Warnf("skip database migration because of propertity %v, this only for testing", "db.skip_migration");
    return {};
  }
  const lib::Context& ctx = start_;
  std::vector<MigrationFile> none;
  Migrator prep(db_, none, l);
  {
    auto [prep_ctx, cancel] = start_.WithTimeout(kStartLockTimeout);
    if (auto err = prep.PrepareTable(prep_ctx)) return err;
  }

  // The migration connections give up lock waits after the start's time-out.
  lib::pg::DBOptions mo;
  mo.params = CreateDatabaseSource(*props_, props_->GetString("db.name"));
  mo.params["options"] += lib::Sprintf(" -c lock_timeout=%ds", static_cast<int>(kStartLockTimeout.count()));
  mo.pool = MigrationPool();
  mo.seam = hookDriver_;
  mo.sql_log = NewSqlLogger();
  auto mdb = lib::pg::DB::Open(ctx, std::move(mo));
  if (!mdb) {
    l->Warnf("create migrate db connection failed: %v", mdb.error());
    return mdb.error();
  }
  std::string dir = (std::filesystem::path(props_->GetString("path.static")) / "migrations").string();
  std::string url = "file://" + dir;
  l->Infof("migrate database from url: %v", url);
  auto scheme = SchemeFromURL(url);
  if (!scheme) {
    l->Warnf("SchemeFromURL failed:%v", scheme.error());
    return scheme.error();
  }
  auto files = ReadMigrationFiles(dir);
  if (!files) {
    l->Warnf("open source url failed:%v", files.error());
    (*mdb)->Close();
    return files.error();
  }
  Migrator m(*mdb, std::move(*files), l);
  lib::Error err = m.Up(ctx);
  (*mdb)->Close();
  if (!err) return {};
  if (lib::Is(err, ErrMigrationFileNotExist())) {
    l->Warnf("migration file not exist %v, consider it is downgrade action, dont panic", err);
    return {};
  }
  l->Warnf("main database migrate up failed %v", err);
  return err;
}

// Runs on the service's own handle, which stays open and in use: a separate
// handle that is then dropped would leave every holder of this one closed.
lib::Error DatabaseService::Reset() {
  l->Infof("reset database");
  lib::Context ctx;
  auto tables = db_->Exec(ctx,
                          "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' "
                          "AND tablename NOT IN ('schema_migrations', 'ur_column_key_check') ORDER BY tablename");
  if (!tables) return lib::Wrap(tables.error(), "failed to list tables");
  if (tables->Rows() == 0) return {};
  std::string list;
  for (int i = 0; i < tables->Rows(); ++i)
    list += (i ? ", " : "") + lib::Sprintf("public.%s", lib::pg::QuoteIdent(tables->Text(i, 0)));
  std::string stmt = lib::Sprintf("TRUNCATE TABLE %s CASCADE;", list);
  l->Infof("truncate database tables: %s", stmt);
  if (auto r = db_->Exec(ctx, stmt); !r) return lib::Wrap(r.error(), "truncate failed");
  auto seq = db_->Exec(ctx,
                       "SELECT setval('user_asset_nfc_display_id_seq',1, false) "
                       "WHERE to_regclass('user_asset_nfc_display_id_seq') IS NOT NULL");
  if (!seq) {
    l->Infof("Failed to reset auto increment ID: %v", seq.error());
    return seq.error();
  }
  return {};
}

}  // namespace data
