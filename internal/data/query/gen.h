// The query root: one typed table object per table on one handle, and the
// transactions that bind them to one database transaction.
#pragma once

#include <functional>

#include "internal/data/query/leveldb.h"
#include "internal/data/query/user_asset.h"
#include "internal/data/query/user_asset_common.h"
#include "internal/data/query/user_asset_config.h"
#include "internal/data/query/user_asset_face.h"
#include "internal/data/query/user_asset_fingerprint.h"
#include "internal/data/query/user_asset_keyvane.h"
#include "internal/data/query/user_asset_nfc.h"
#include "internal/data/query/user_asset_record.h"
#include "internal/data/query/user_bt.h"

namespace data::query {

// Options of a transaction the root opens. A nested transaction (a save
// point) keeps the options of the transaction it is in.
struct TxOptions {
  enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };
  Isolation isolation = Isolation::kDefault;
  bool read_only = false;
};

struct QueryTx;

struct Query {
  lib::pg::ExecutorRef db;  // see Executor: a transaction's must not outlive it
  // The context every statement of the root's table objects runs with.
  lib::Context ctx;
  levelDB LevelDB;
  userAsset UserAsset;
  userAssetCommon UserAssetCommon;
  userAssetConfig UserAssetConfig;
  userAssetFace UserAssetFace;
  userAssetFingerprint UserAssetFingerprint;
  userAssetNFC UserAssetNFC;
  userAssetRecord UserAssetRecord;
  userAssetKeyvane UserAssetKeyvane;
  userBt UserBt;

  // Calls f with every table object of the root, in field order. A new table
  // needs its field above and one line here.
  template <class F>
  void ForEachTable(F&& f) {
    f(LevelDB);
    f(UserAsset);
    f(UserAssetCommon);
    f(UserAssetConfig);
    f(UserAssetFace);
    f(UserAssetFingerprint);
    f(UserAssetNFC);
    f(UserAssetRecord);
    f(UserAssetKeyvane);
    f(UserBt);
  }

  // True when the root has a handle.
  bool Available() const { return static_cast<bool>(db); }
  // The same root on another handle or transaction.
  Query ReplaceDB(lib::pg::Executor* other) const;
  Query ReadDB() const { return *this; }
  Query WriteDB() const { return *this; }
  // The root whose every table object runs its statements with ctx.
  Query WithContext(const lib::Context& c) const;
  // The root on another handle with another context, in one pass.
  Query Bind(lib::pg::Executor* other, const lib::Context& c) const;

  // Runs fn with a root bound to one transaction (a save point when this root is
  // already inside one): fn's error rolls back and is returned unchanged; an
  // exception rolls back and goes on. The root's context reaches the statement
  // seam at BEGIN, at every statement of fn's root and at COMMIT or ROLLBACK.
  lib::Error Transaction(const std::function<lib::Error(Query& tx)>& fn, const TxOptions& opts = {}) const;
  // The same, with the caller's context in place of the root's.
  lib::Error TransactionWithContext(const lib::Context& c, const std::function<lib::Error(Query& tx)>& fn,
                                    const TxOptions& opts = {}) const;
  // Opens a transaction on the root's handle; the caller ends it with Commit or
  // Rollback (the destructor rolls back one still open).
  QueryTx Begin(const TxOptions& opts = {}) const;
};
// The root bound to a context (Query::WithContext).
using queryCtx = Query;

// A root bound to one open transaction, and the error of opening it. The
// table objects of the root hold the transaction by pointer: they must not be
// used after Commit or Rollback, nor outlive this value.
struct QueryTx : Query {
  lib::Error Error;

  lib::Error Commit();
  lib::Error Rollback();
  lib::Error SavePoint(std::string_view name);
  lib::Error RollbackTo(std::string_view name);

  std::shared_ptr<lib::pg::Tx> handle;
};

// A root on the handle.
Query Use(lib::pg::Executor* db);
// Fills the process-wide root (kept alive with the handle).
void SetDefault(lib::pg::DBPtr db);

// The process-wide root; empty (not Available) until SetDefault.
extern Query Q;

// The table objects inside Q, for the field handles of conditions and for
// single statements (through WithContext).
extern levelDB& LevelDB;
extern userAsset& UserAsset;
extern userAssetCommon& UserAssetCommon;
extern userAssetConfig& UserAssetConfig;
extern userAssetFace& UserAssetFace;
extern userAssetFingerprint& UserAssetFingerprint;
extern userAssetNFC& UserAssetNFC;
extern userAssetRecord& UserAssetRecord;
extern userAssetKeyvane& UserAssetKeyvane;
extern userBt& UserBt;

}  // namespace data::query
