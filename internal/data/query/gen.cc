/*
 * Binds query roots to a database handle and runs transactions through them. A root is a value:
 * rebinding copies it and points each table object at the new handle and context. The callback
 * form gives the function a root bound to the open transaction, while Begin returns such a root
 * for the caller to end. SetDefault assigns the shared root in place, so the global table
 * references keep naming its members.
 */
#include "internal/data/query/gen.h"

#include <type_traits>

namespace data::query {

Query Q;

levelDB& LevelDB = Q.LevelDB;
userAsset& UserAsset = Q.UserAsset;
userAssetCommon& UserAssetCommon = Q.UserAssetCommon;
userAssetConfig& UserAssetConfig = Q.UserAssetConfig;
userAssetFace& UserAssetFace = Q.UserAssetFace;
userAssetFingerprint& UserAssetFingerprint = Q.UserAssetFingerprint;
userAssetNFC& UserAssetNFC = Q.UserAssetNFC;
userAssetRecord& UserAssetRecord = Q.UserAssetRecord;
userAssetKeyvane& UserAssetKeyvane = Q.UserAssetKeyvane;
userBt& UserBt = Q.UserBt;

namespace {
lib::pg::DBPtr& DefaultDB() {
  static lib::pg::DBPtr db;
  return db;
}
}  // namespace

Query Use(lib::pg::Executor* db) {
  Query q;
  q.db = db;
  q.ForEachTable([db](auto& t) { t = t.ReplaceDB(db); });
  return q;
}

// Use gets a bare pointer, so the owning handle is stored first to keep the database alive behind
// Q. Nothing here locks, so call it before other threads use Q.
void SetDefault(lib::pg::DBPtr db) {
  DefaultDB() = db;
  Q = Use(db.get());
}

Query Query::Bind(lib::pg::Executor* other, const lib::Context& c) const {
  Query q = *this;
  q.db = other;
  q.ctx = c;
  q.ForEachTable([&](auto& t) { t = t.Bind(other, c); });
  return q;
}

Query Query::ReplaceDB(lib::pg::Executor* other) const { return Bind(other, ctx); }
// Checked: a root whose transaction has ended fails here.
Query Query::WithContext(const lib::Context& c) const { return Bind(db.operator->(), c); }

namespace {

const lib::Error& ErrNoHandle() {
  static const lib::Error& e = *new lib::Error(lib::NewError("query root has no database handle"));
  return e;
}

// SET TRANSACTION for the options; "" for the defaults.
std::string SetTransaction(const TxOptions& o) {
  std::string s;
  switch (o.isolation) {
    case TxOptions::Isolation::kDefault:
      break;
    case TxOptions::Isolation::kReadCommitted:
      s = "ISOLATION LEVEL READ COMMITTED";
      break;
    case TxOptions::Isolation::kRepeatableRead:
      s = "ISOLATION LEVEL REPEATABLE READ";
      break;
    case TxOptions::Isolation::kSerializable:
      s = "ISOLATION LEVEL SERIALIZABLE";
      break;
  }
  // Serializable with read_only gives "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY";
  // read_only alone gives "SET TRANSACTION READ ONLY".
  if (o.read_only) s += s.empty() ? "READ ONLY" : ", READ ONLY";
  return s.empty() ? s : "SET TRANSACTION " + s;
}

}  // namespace

lib::Error Query::Transaction(const std::function<lib::Error(Query& tx)>& fn, const TxOptions& opts) const {
  return TransactionWithContext(ctx, fn, opts);
}

lib::Error Query::TransactionWithContext(const lib::Context& c, const std::function<lib::Error(Query& tx)>& fn,
                                         const TxOptions& opts) const {
  if (!db) return ErrNoHandle();
  const bool nested = db->InTransaction();
  const std::string set = nested ? std::string() : SetTransaction(opts);
  return db->Transaction(c, [&](lib::pg::Executor& tx) -> lib::Error {
    // Has to come before fn's statements, since PostgreSQL refuses to change the isolation level
    // once a query has run. A failure returns before fn is called.
    if (!set.empty())
      if (auto r = tx.Exec(c, set); !r) return r.error();
    Query bound = Bind(&tx, c);
    return fn(bound);
  });
}

QueryTx Query::Begin(const TxOptions& opts) const {
  QueryTx out;
  // Only a DB can open a transaction here, so the cast gives null for a root bound to a
  // transaction; use Transaction to nest.
  auto* pool = dynamic_cast<lib::pg::DB*>(db.get());
  if (!pool) {
    out.Error = db ? lib::NewError("query root is already inside a transaction") : ErrNoHandle();
    return out;
  }
  auto tx = pool->Begin(ctx);
  if (!tx) {
    out.Error = tx.error();
    return out;
  }
  out.handle = std::move(*tx);
  if (auto set = SetTransaction(opts); !set.empty())
    if (auto r = out.handle->Exec(ctx, set); !r) {
      out.Error = r.error();
      lib::Error rb = out.handle->Rollback();
      if (rb) out.Error = lib::Wrap(out.Error, rb.Text());
      // With the handle dropped, a later Commit or Rollback returns the stored Error, which also
      // carries the rollback's text if that failed.
      out.handle.reset();
      return out;
    }
  // Assigns only the Query part, so handle and Error keep their values.
  static_cast<Query&>(out) = ReplaceDB(out.handle.get());
  return out;
}

namespace {
const lib::Error& ErrNotOpen() {
  static const lib::Error& e = *new lib::Error(lib::NewError("sql: transaction has already been committed or rolled back"));
  return e;
}
}  // namespace

// Without a handle the error from Begin comes back, or ErrNotOpen if there was none. The handle is
// not cleared afterwards, so a second call goes to the transaction itself.
lib::Error QueryTx::Commit() { return handle ? handle->Commit() : (Error ? Error : ErrNotOpen()); }
lib::Error QueryTx::Rollback() { return handle ? handle->Rollback() : (Error ? Error : ErrNotOpen()); }
lib::Error QueryTx::SavePoint(std::string_view name) {
  return handle ? handle->SavePoint(name) : (Error ? Error : ErrNotOpen());
}
lib::Error QueryTx::RollbackTo(std::string_view name) {
  return handle ? handle->RollbackTo(name) : (Error ? Error : ErrNotOpen());
}

}  // namespace data::query
