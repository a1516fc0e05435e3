/*
 * Brings a PostgreSQL schema up to date from numbered SQL files and records the version reached in
 * a one-row table. ReadMigrationFiles turns a directory into a list in version order, and Migrator
 * relies on that order when it picks what to run. PrepareTable creates the table and trims it to
 * one row, so it belongs before Up wherever several rows may be stored. Up takes the lock from
 * LockSchema, repairs a dirty version, checks the recorded version against the files, then runs
 * the newer ones through Apply.
 */
#include "internal/data/migrate.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/format.h"

namespace data {

namespace {

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint, dirty boolean)";
// An older form of the table may lack a column.
constexpr const char* kAddVersion = "ALTER TABLE schema_migrations ADD COLUMN IF NOT EXISTS version bigint";
constexpr const char* kAddDirty = "ALTER TABLE schema_migrations ADD COLUMN IF NOT EXISTS dirty boolean";

// Fixed key of the migration lock (pg_advisory_xact_lock).
constexpr int64_t kMigrationLockKey = 0x55524d4947;  // "URMIG"

lib::Result<std::string> ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return lib::Fail(lib::Errorf("open %s: no such file or directory", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Deletes before it inserts, so the table ends with one row, or with none when version is empty,
// which Version reads as nothing recorded. The two statements are atomic only if ex is a
// transaction, as it is in Apply. No caller here passes dirty as true.
lib::Error SetVersion(const lib::Context& ctx, lib::pg::Executor& ex, std::optional<int64_t> version, bool dirty) {
  if (auto r = ex.Exec(ctx, "DELETE FROM schema_migrations"); !r) return r.error();
  if (!version) return {};
  auto r = ex.Exec(ctx, "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", {*version, dirty});
  return r ? lib::Error() : r.error();
}

// Creates the bookkeeping table, or adds what an older form of it lacks.
lib::Error SyncTable(const lib::Context& ctx, lib::pg::Executor& ex) {
  // The order matters: on an older table the CREATE does nothing and the ALTERs then add the
  // columns it lacks. Each statement is a no-op when its work is already done, so every start can
  // run all three.
  for (const char* sql : {kCreateTable, kAddVersion, kAddDirty})
    if (auto r = ex.Exec(ctx, sql); !r) return r.error();
  return {};
}

}  // namespace

lib::Result<std::unique_ptr<lib::pg::Tx>> LockSchema(const lib::Context& ctx, lib::pg::DB& db,
                                                     std::chrono::seconds timeout) {
  auto tx = db.Begin(ctx);
  if (!tx) return lib::Fail(tx.error());
  auto& t = **tx;
  // SET takes no bind parameters, so the number is formatted into the text. LOCAL ends the setting
  // with this transaction, and PostgreSQL reads a timeout of 0 as no limit.
  if (auto r = t.Exec(ctx, lib::Sprintf("SET LOCAL lock_timeout = '%ds'", timeout.count())); !r) {
    lib::Error err = r.error();
    if (auto rb = t.Rollback()) err = lib::Wrap(err, rb.Text());
    return lib::Fail(err);
  }
  if (auto r = t.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kMigrationLockKey}); !r) {
    lib::Error err = lib::Wrap(r.error(), "acquire the migration lock");
    if (auto rb = t.Rollback()) err = lib::Wrap(err, rb.Text());
    return lib::Fail(err);
  }
  // The caller now owns the transaction and must keep it open for as long as it needs the lock.
  return std::move(*tx);
}

const lib::Error& ErrMigrationFileNotExist() {
  // Allocated once and not destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const lib::Error& e = *new lib::Error(lib::NewError("file does not exist"));
  return e;
}

lib::Result<std::vector<MigrationFile>> ReadMigrationFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return lib::Fail(lib::Errorf("open %s: %s", dir, ec.message()));
  // Keyed by number, so version 10 follows 2, although "10_" sorts before "2_" as text. Up and
  // RepairDirty need this ascending order.
  std::map<int64_t, MigrationFile> by_version;
  for (const auto& entry : it) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    // <version>_<title>.<up|down>.<ext>
    auto us = name.find('_');
    if (us == std::string::npos || us == 0) continue;
    int64_t version = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + us, version);
    // The digits must fill the whole prefix: for "3a_x.up.sql" parsing stops at the "a", short of
    // the underscore, and the file is ignored.
    if (perr != std::errc() || p != name.data() + us) continue;
    auto ext_dot = name.rfind('.');
    if (ext_dot == std::string::npos || ext_dot <= us) continue;
    // Searching from the right lets a title contain dots. In "2_x.y.up.sql" the underscore is at
    // 1, ext_dot is 8 and dir_dot is 5, which gives the direction "up" and the title "x.y".
    auto dir_dot = name.rfind('.', ext_dot - 1);
    if (dir_dot == std::string::npos || dir_dot <= us) continue;
    std::string direction = name.substr(dir_dot + 1, ext_dot - dir_dot - 1);
    if (direction != "up" && direction != "down") continue;
    auto& f = by_version[version];
    f.version = version;
    f.title = name.substr(us + 1, dir_dot - us - 1);
    std::string& slot = direction == "up" ? f.up_path : f.down_path;
    // A filled slot means a second file for the same version and direction, such as
    // "1_init.up.sql" beside "01_again.up.sql", since both prefixes parse to 1.
    if (!slot.empty()) return lib::Fail(lib::Errorf("duplicate migration file: %s", name));
    slot = entry.path().string();
  }
  std::vector<MigrationFile> out;
  for (auto& [v, f] : by_version) {
    if (f.up_path.empty()) return lib::Fail(lib::Errorf("migration %d has a down file but no up file", v));
    out.push_back(std::move(f));
  }
  return out;
}

Migrator::Migrator(lib::pg::DBPtr db, std::vector<MigrationFile> files, lib::log::LoggerPtr l, Options opts)
    : db_(std::move(db)), files_(std::move(files)), l_(std::move(l)), opts_(opts) {}

lib::Error Migrator::PrepareTable(const lib::Context& ctx) {
  // Under the lock: two processes creating the table at once collide on the
  // catalogue ("duplicate key value violates unique constraint").
  auto lock = LockSchema(ctx, *db_, opts_.lock_timeout);
  if (!lock) {
    l_->Warnf("sync schema_migrations failed %v", lock.error());
    return lock.error();
  }
  // The statements run on db_, outside the lock's transaction, so the rollback below frees the
  // lock without undoing them.
  lib::Error err = PrepareLocked(ctx);
  if (auto rb = (*lock)->Rollback()) l_->Warnf("release the migration lock: %v", rb);
  return err;
}

// Call it with the schema lock held. It reduces the table to the highest version, since Version
// reads a single row without any ordering: rows 3, 12 and 7 become 12.
lib::Error Migrator::PrepareLocked(const lib::Context& ctx) {
  if (auto err = SyncTable(ctx, *db_)) {
    l_->Warnf("sync schema_migrations failed %v", err);
    return err;
  }
  auto count = db_->Exec(ctx, "SELECT count(*) FROM schema_migrations");
  if (!count) {
    l_->Warnf("count schema_migrations failed %v", count.error());
    return count.error();
  }
  auto n = count->Int64(0, 0);
  if (!n) return n.error();
  if (*n <= 1) return {};
  auto max = db_->Exec(ctx, "select max(version) from schema_migrations");
  if (!max) {
    l_->Warnf("query max version failed %v", max.error());
    return max.error();
  }
  auto v = max->Int64(0, 0);
  if (!v) return v.error();
  if (auto r = db_->Exec(ctx, "DELETE FROM schema_migrations WHERE version != $1", {*v}); !r) {
    l_->Warnf("delete old migration records failed %v", r.error());
    return r.error();
  }
  l_->Infof("removed old schema_migrations rows, keeping version %v: the migration runner needs a single row", *v);
  return {};
}

lib::Result<std::optional<MigrationState>> Migrator::Version(const lib::Context& ctx) {
  auto r = db_->Exec(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!r) return lib::Fail(r.error());
  if (r->Rows() == 0 || r->IsNull(0, 0)) return std::optional<MigrationState>();
  MigrationState st;
  auto v = r->Int64(0, 0);
  if (!v) return lib::Fail(v.error());
  st.version = *v;
  // A NULL flag counts as clean. Rows written before the dirty column was added hold NULL there.
  st.dirty = !r->IsNull(0, 1) && r->Bool(0, 1).value_or(false);
  return std::optional<MigrationState>(st);
}

// Runs one file and records new_version in the same transaction, so a failing script leaves both
// the schema and the recorded version as they were. Scripts therefore can't hold statements that
// PostgreSQL refuses inside a transaction block, such as CREATE INDEX CONCURRENTLY.
lib::Error Migrator::Apply(const lib::Context& ctx, const MigrationFile& f, bool down, int64_t new_version) {
  auto sql = ReadText(down ? f.down_path : f.up_path);
  if (!sql) return sql.error();
  return db_->Transaction(ctx, [&](lib::pg::Executor& ex) -> lib::Error {
    auto& tx = static_cast<lib::pg::Tx&>(ex);
    if (auto err = tx.ExecScript(ctx, *sql))
      return lib::Wrapf(err, "migration %d %s failed", f.version, down ? "down" : "up");
    return SetVersion(ctx, tx, new_version > 0 ? std::optional<int64_t>(new_version) : std::nullopt, false);
  });
}

lib::Error Migrator::RepairDirty(const lib::Context& ctx, lib::pg::Executor& ex, const MigrationState& st) {
  int64_t v = st.version;
  l_->Warnf("Migrate %v is dirty", v);
  const MigrationFile* file = nullptr;
  int64_t prev = 0;
  for (const auto& f : files_) {
    if (f.version == v) file = &f;
    // The files ascend, so the last match is the nearest earlier version: with files 10 and 12 and
    // a dirty 12, prev becomes 10. A prev still at 0 means there is none.
    if (f.version < v) prev = f.version;
  }
  if (prev == 0) {
    // No earlier version to go back to: run this one again from the start
    // rather than marking a half-applied schema clean.
    l_->Warnf("Migrate %v is dirty and has no earlier version: it runs again", v);
    return SetVersion(ctx, ex, std::nullopt, false);
  }
  l_->Warnf("Rollback Prev version:%v", prev);
  if (auto err = SetVersion(ctx, ex, v, false)) {
    l_->Warnf("force fix dirty failed:%v", err);
    return {};
  }
  if (!file || file->down_path.empty()) {
    lib::Error err = lib::Errorf("migration %d has no down file", v);
    l_->Warnf("Run Migration Down failed:%v", err);
    return {};
  }
  l_->Warnf("RUNNING DOWN MIGRATION %v (%s) to repair the dirty state; its changes to the schema are undone", v,
            file->down_path);
  // Recording prev along with the down script is what makes Up run this version again: 12 goes
  // back to 10, and the loop in Up then applies 12.
  if (auto err = Apply(ctx, *file, /*down=*/true, prev)) {
    l_->Warnf("Run Migration Down failed:%v", err);
  } else {
    l_->Warnf("Run Migration Down Success");
  }
  return {};
}

lib::Error Migrator::Up(const lib::Context& ctx) {
  // The lock lives in a transaction of its own for the whole pass.
  auto lock = LockSchema(ctx, *db_, opts_.lock_timeout);
  if (!lock) return lock.error();
  auto& ltx = **lock;
  auto release = [&] {
    if (auto err = ltx.Rollback()) l_->Warnf("release the migration lock: %v", err);
  };
  // Up creates the table itself, so it also works on a new database without PrepareTable.
  if (auto err = SyncTable(ctx, *db_)) {
    release();
    return err;
  }

  // A failed read of the recorded version fails the pass (and the start):
  // migrating on from an unknown version could apply files twice.
  auto st = Version(ctx);
  if (st && *st && (*st)->dirty) {
    if (auto err = RepairDirty(ctx, *db_, **st)) {
      release();
      return err;
    }
    // The repair rewrites the row, so the state read earlier is out of date.
    st = Version(ctx);
  }
  if (!st) {
    release();
    return st.error();
  }
  std::optional<int64_t> current;
  if (*st) current = (*st)->version;
  // Still dirty here means the repair could not rewrite the row, which it logs without returning
  // an error.
  if ((*st) && (*st)->dirty) {
    release();
    return lib::Errorf("Dirty database version %d. Fix and force version.", (*st)->version);
  }
  if (current) {
    bool known = std::any_of(files_.begin(), files_.end(), [&](const MigrationFile& f) { return f.version == *current; });
    if (!known) {
      release();
      // With files 1, 2 and 10, a recorded 15 gives the error callers can match with lib::Is,
      // while a recorded 5 falls in a gap and gets the plain error below. The empty check must
      // come first, because back() needs an element.
      if (files_.empty() || *current > files_.back().version)
        return lib::Wrapf(ErrMigrationFileNotExist(), "open migration %d", *current);
      return lib::Errorf("recorded migration %d has no file, but newer files exist", *current);
    }
  }
  // Stops at the first failure. Files applied before it stay committed, so the next pass resumes
  // from the last one that succeeded.
  for (const auto& f : files_) {
    if (current && f.version <= *current) continue;
    if (auto err = Apply(ctx, f, /*down=*/false, f.version)) {
      release();
      return err;
    }
  }
  release();
  return {};
}

}  // namespace data
