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

struct Query {
  lib::pg::ExecutorRef db;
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

  // Runs fn with a root bound to one transaction (a save point when this root is
  // already inside one): fn's error rolls back and is returned unchanged; an
  // exception rolls back and goes on.
  lib::Error Transaction(const std::function<lib::Error(Query& tx)>& fn) const;
  // The same, with the caller's context at BEGIN, COMMIT and ROLLBACK, where
  // change capture reads it.
  lib::Error TransactionWithContext(const lib::Context& ctx, const std::function<lib::Error(Query& tx)>& fn) const;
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
