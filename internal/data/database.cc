/*
 * Opens the main connection pool, ties the database to the vault keys it was written with, and
 * migrates its schema. New stores the start context, then runs InitDBEngine, which installs the
 * column cipher and compares key hashes under the schema lock, and only then ApplyMigrations,
 * which works through a second, short-lived handle. That order matters: the key check has to cope
 * with tables that do not exist yet, and no migration runs on a database whose keys were refused.
 * Reset later empties the tables through the same main handle.
 */
#include "internal/data/database.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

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

// Writes two lower-case digits for each byte, high half first: 0xAF gives index 10 and then 15, so
// "af".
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
  // Callers that arrive together wait here until the first has finished, so none of them returns a
  // driver that is still null.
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
  // erase returns the element after the removed one, so the loop must not advance again in that
  // case. An empty password, for example, removes the "password" entry altogether.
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
  // The constructor is private, which rules out make_shared, so the object is created with a plain
  // new here.
  std::shared_ptr<DatabaseService> s(new DatabaseService(std::move(props), std::move(vault), std::move(hook_driver)));
  // Must be set before InitDBEngine, which already uses it for connecting and for the lock wait.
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
    // A null vault is acceptable only while encryption is off. With db.encrypted set it becomes an
    // ordinary start error, and the later vault calls in this function and in CheckKeysLocked rely
    // on this test.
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
    // Replaces the cipher for the whole process, not just for this service, and happens only once
    // Prepare has accepted the key and iv.
    lib::ciphers::SetCIPHER(block);
  } else {
    l->Warnf("db.encrypted is false: credential columns are stored without encryption");
  }
  // CheckColumnKey takes its lock through db_, so the handle has to be stored first.
  db_ = *db;
  return CheckColumnKey(encrypted, key, iv);
}

namespace {

// The encrypted columns of the credential tables, and the settings store's
// values, which are encrypted with the settings key.
constexpr std::pair<const char*, const char*> kEncryptedColumns[] = {
    {"user_asset_config", "salt"},      {"user_asset_config", "metadata"},
    {"user_asset_nfc", "token"},        {"user_asset_nfc", "plain_token"},
    {"user_asset_nfc", "acc_data"},     {"user_asset_common", "value"},
    {"user_asset_common", "token"},     {"user_asset_common", "metadata"},
    {"user_asset_face", "feature"},     {"user_asset_face", "resource_path"},
    {"user_asset_face", "token"},       {"user_asset_fingerprint", "data"},
    {"user_asset_record", "additional_attributes"},
    {"user_radidi_keyvane", "card_name"}, {"user_radidi_keyvane", "user_email"},
};
// Kept apart from the credential columns because these values depend on the vault's LDB key and
// iv, not on the PQ pair.
constexpr std::pair<const char*, const char*> kSettingsColumns[] = {{"leveldb", "value"}};

// Whether any row holds a value in one of the columns (those whose table
// exists yet; a new database has none).
template <size_t N>
lib::Result<bool> HoldValues(lib::pg::Executor& db, const lib::Context& ctx,
                             const std::pair<const char*, const char*> (&cols)[N]) {
  lib::pg::TextArray tables, columns;
  for (const auto& [t, c] : cols) {
    tables.push_back(t);
    columns.push_back(c);
  }
  // unnest walks both arrays in step, so each table name is matched only with the column at the
  // same position. The result lists just the pairs that exist in the current schema; naming a
  // missing table in the next query would make it fail.
  auto present = db.Exec(ctx,
                         "SELECT c.table_name, c.column_name FROM information_schema.columns c "
                         "JOIN unnest($1::text[], $2::text[]) AS w(t, col) ON c.table_name = w.t AND "
                         "c.column_name = w.col WHERE c.table_schema = current_schema() ORDER BY 1, 2",
                         {tables, columns});
  if (!present) return lib::Fail(present.error());
  if (present->Rows() == 0) return false;
  std::map<std::string, std::vector<std::string>> by_table;
  for (int i = 0; i < present->Rows(); ++i)
    by_table[std::string(present->Text(i, 0))].emplace_back(present->Text(i, 1));
  // Builds one query with an EXISTS per table, joined by OR, so the answer is a single boolean.
  // For the settings list it reads: SELECT EXISTS (SELECT 1 FROM leveldb WHERE value IS NOT NULL),
  // with the names quoted. An empty string counts as a value, only NULL does not.
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& [t, cs] : by_table) {
    sql += first ? "" : " OR ";
    first = false;
    sql += "EXISTS (SELECT 1 FROM " + lib::pg::QuoteIdent(t) + " WHERE ";
    for (size_t i = 0; i < cs.size(); ++i) sql += (i ? " OR " : "") + lib::pg::QuoteIdent(cs[i]) + " IS NOT NULL";
    sql += ")";
  }
  auto r = db.Exec(ctx, sql);
  if (!r) return lib::Fail(r.error());
  return r->Bool(0, 0);
}

// Computes an HMAC-SHA256 over a fixed text with the key material as the HMAC key, so two starts
// can compare keys without the database holding the keys themselves. The result is 32 bytes, hence
// 64 hex digits. Changing the text or the layout of the material would make every recorded check
// differ and refuse existing databases.
lib::Result<std::string> KeyCheck(const std::string& key, const std::string& iv) {
  static const char kText[] = "user radidi column key check";
  // The zero byte marks where the key ends: without it, key "ab" with iv "c" and key "a" with iv
  // "bc" would both give "abc".
  std::string material = key + '\0' + iv;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), material.data(), static_cast<int>(material.size()),
            reinterpret_cast<const unsigned char*>(kText), sizeof kText - 1, mac, &len))
    return lib::Fail(lib::NewError("column key check: HMAC failed"));
  return Hex(mac, len);
}

// The first argument is the current setting, the second is how the stored data was written;
// swapping them would turn the message around.
lib::Error ModeChanged(bool encrypted, bool was) {
  return lib::Errorf(
      "db.encrypted is %v but the database's columns were written with db.encrypted %v: refusing to start "
      "rather than misread them",
      encrypted, was);
}

}  // namespace

// The database remembers the keys its encrypted values were written with (a
// keyed hash of the column key and of the settings key), so that a changed
// vault key or a switched-off db.encrypted is refused instead of reading
// noise. Nothing is recorded while encryption is off; it can be turned on as
// long as no encrypted column and no setting holds a value. The check runs
// under the schema lock, so concurrent first starts see each other's record.
lib::Error DatabaseService::CheckColumnKey(bool encrypted, const std::string& key, const std::string& iv) {
  // Bounded, and cancelled by a stop signal during the start.
  auto [ctx, cancel] = start_.WithTimeout(kStartLockTimeout);
  // The executor behind this lock is also the transaction the check runs in, so reading the
  // record, testing the columns and writing the record form one unit.
  auto lock = LockSchema(ctx, *db_, kStartLockTimeout);
  if (!lock) return lib::Wrap(lock.error(), "lock ur_column_key_check failed");
  lib::Error err = CheckKeysLocked(ctx, **lock, encrypted, key, iv);
  if (err) {
    // A refused start leaves nothing behind, since PostgreSQL also rolls back the table creation.
    // A failing rollback is only logged, so that the caller gets the actual reason for the
    // refusal.
    if (auto rb = (*lock)->Rollback()) l->Warnf("release the schema lock: %v", rb);
    return err;
  }
  return (*lock)->Commit();
}

lib::Error DatabaseService::CheckKeysLocked(const lib::Context& ctx, lib::pg::Executor& tx, bool encrypted,
                                            const std::string& key, const std::string& iv) {
  // Both statements can be repeated on each start. The second adds settings_check to a table
  // created without it, where existing rows then hold NULL.
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS ur_column_key_check (id integer PRIMARY KEY, encrypted boolean NOT NULL, "
        "key_check text NOT NULL, created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP)",
        "ALTER TABLE ur_column_key_check ADD COLUMN IF NOT EXISTS settings_check text"})
    if (auto r = tx.Exec(ctx, sql); !r) return lib::Wrap(r.error(), "create ur_column_key_check failed");

  std::string column_check, settings_check;
  if (encrypted) {
    auto c = KeyCheck(key, iv);
    if (!c) return c.error();
    column_check = *c;
    auto k = vault_->GetLDBKey();
    if (!k) return lib::Wrap(k.error(), "GetLDBKey failed");
    auto i = vault_->GetLDBIV();
    if (!i) return lib::Wrap(i.error(), "GetLDBIV failed");
    auto sc = KeyCheck(*k, *i);
    if (!sc) return sc.error();
    settings_check = *sc;
  }

  struct Stored {
    bool encrypted = false;
    std::string key_check;
    std::optional<std::string> settings_check;
  };
  // Separates three outcomes: a failed query is an error, no row is an empty optional, and
  // otherwise the record is returned. It is run again after the write below.
  auto read = [&]() -> lib::Result<std::optional<Stored>> {
    auto row = tx.Exec(ctx, "SELECT encrypted, key_check, settings_check FROM ur_column_key_check WHERE id = 1");
    if (!row) return lib::Fail(lib::Wrap(row.error(), "read ur_column_key_check failed"));
    if (row->Rows() == 0) return std::optional<Stored>();
    Stored s;
    auto e = row->Bool(0, 0);
    if (!e) return lib::Fail(e.error());
    s.encrypted = *e;
    s.key_check = std::string(row->Text(0, 1));
    // NULL has to stay distinct from a text value, because it marks a record that has no settings
    // hash yet and is completed further down.
    if (!row->IsNull(0, 2)) s.settings_check = std::string(row->Text(0, 2));
    return std::optional<Stored>(std::move(s));
  };
  auto stored = read();
  if (!stored) return stored.error();

  // Encryption off: nothing to record; values written with a key stay unreadable.
  if (!encrypted) {
    if (*stored && (*stored)->encrypted) return ModeChanged(false, true);
    return {};
  }
  // Encryption on for the first time: only while nothing was written in clear.
  if (!*stored || !(*stored)->encrypted) {
    // On a new database the tables are missing, as migrations come later, so both calls answer
    // false and encryption may be turned on. One stored value in either list is enough to refuse.
    auto cols = HoldValues(tx, ctx, kEncryptedColumns);
    if (!cols) return lib::Wrap(cols.error(), "read encrypted columns failed");
    auto sets = HoldValues(tx, ctx, kSettingsColumns);
    if (!sets) return lib::Wrap(sets.error(), "read settings failed");
    if (*cols || *sets) return ModeChanged(true, false);
    // The WHERE clause lets the update touch only a record with encrypted = false. A record
    // already made with a key stays as it is and is compared below.
    auto w = tx.Exec(ctx,
                     "INSERT INTO ur_column_key_check (id, encrypted, key_check, settings_check) "
                     "VALUES (1, true, $1, $2) ON CONFLICT (id) DO UPDATE SET encrypted = true, "
                     "key_check = EXCLUDED.key_check, settings_check = EXCLUDED.settings_check "
                     "WHERE NOT ur_column_key_check.encrypted",
                     {column_check, settings_check});
    if (!w) return lib::Wrap(w.error(), "write ur_column_key_check failed");
    // What is stored now decides, whoever wrote it.
    stored = read();
    if (!stored) return stored.error();
    if (!*stored) return lib::NewError("write ur_column_key_check failed: no row");
  }
  const Stored& s = **stored;
  if (!s.encrypted) return ModeChanged(true, false);
  // The column key is compared before the settings key, so when both have changed the error names
  // the column key.
  if (s.key_check != column_check)
    return lib::NewError(
        "the vault's database key is not the key the database's columns were encrypted with: refusing to start "
        "rather than misread them");
  if (!s.settings_check) {
    // Recorded before the settings key was: record it now.
    auto w = tx.Exec(ctx, "UPDATE ur_column_key_check SET settings_check = $1 WHERE id = 1", {settings_check});
    if (!w) return lib::Wrap(w.error(), "write ur_column_key_check failed");
    return {};
  }
  if (*s.settings_check != settings_check)
    return lib::NewError(
        "the vault's settings key is not the key the settings were encrypted with: refusing to start rather "
        "than misread them");
  return {};
}

lib::Error DatabaseService::ApplyMigrations() {
  l->Infof("migrate database");
  // Returns before PrepareTable, so not even the migration bookkeeping table is created.
  if (props_->GetBool("db.skip_migration")) {
    l->Warnf("skip database migration because of propertity %v, this only for testing", "db.skip_migration");
    return {};
  }
  const lib::Context& ctx = start_;
  std::vector<MigrationFile> none;
  // This Migrator gets no files because it is used only for PrepareTable. It runs on the main
  // handle, bounded by the start time-out.
  Migrator prep(db_, none, l);
  {
    auto [prep_ctx, cancel] = start_.WithTimeout(kStartLockTimeout);
    if (auto err = prep.PrepareTable(prep_ctx)) return err;
  }

  // The migration connections give up lock waits after the start's time-out.
  lib::pg::DBOptions mo;
  // The handle is opened directly rather than through CreateGormDB, which has no way to pass the
  // lock time-out or the warning log.
  mo.params = CreateDatabaseSource(*props_, props_->GetString("db.name"));
  // Appends to the existing options, so the leading blank is needed: the result is "-c
  // TimeZone=UTC -c lock_timeout=60s".
  mo.params["options"] += lib::Sprintf(" -c lock_timeout=%ds", static_cast<int>(kStartLockTimeout.count()));
  mo.pool = MigrationPool();
  mo.seam = hookDriver_;
  mo.sql_log = NewSqlLogger();
  // A migration that leaves a change out says so with a server warning.
  mo.warning_log = l;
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
  // The result is kept until the handle is closed, so the migration connections are released on
  // success and on failure alike.
  lib::Error err = m.Up(ctx);
  (*mdb)->Close();
  if (!err) return {};
  // The database records a version for which this program has no file, as after going back to an
  // older program. The start goes on with the newer schema.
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
  // A fresh context rather than start_, so that cancelling the start context has no effect on a
  // later reset.
  lib::Context ctx;
  // Two tables are spared. Without schema_migrations the next start would run the migrations again
  // on existing tables, and without ur_column_key_check the database would forget which keys it
  // belongs to.
  auto tables = db_->Exec(ctx,
                          "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' "
                          "AND tablename NOT IN ('schema_migrations', 'ur_column_key_check') ORDER BY tablename");
  if (!tables) return lib::Wrap(tables.error(), "failed to list tables");
  // With no tables the statement below would have an empty list, which is a syntax error.
  if (tables->Rows() == 0) return {};
  std::string list;
  for (int i = 0; i < tables->Rows(); ++i)
    list += (i ? ", " : "") + lib::Sprintf("public.%s", lib::pg::QuoteIdent(tables->Text(i, 0)));
  // All tables go into one statement, so either all are emptied or none; CASCADE also covers
  // tables that refer to them by foreign key.
  std::string stmt = lib::Sprintf("TRUNCATE TABLE %s CASCADE;", list);
  l->Infof("truncate database tables: %s", stmt);
  if (auto r = db_->Exec(ctx, stmt); !r) return lib::Wrap(r.error(), "truncate failed");
  // TRUNCATE without RESTART IDENTITY leaves sequences where they were. The false argument means
  // that 1 has not been used yet, so the next id is 1 and not 2.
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
