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
  q.ForEachTable([db](auto& t) { t = std::remove_reference_t<decltype(t)>(db); });
  return q;
}

void SetDefault(lib::pg::DBPtr db) {
  DefaultDB() = db;
  Q = Use(db.get());
}

Query Query::ReplaceDB(lib::pg::Executor* other) const {
  Query q = *this;
  q.db = other;
  q.ForEachTable([other](auto& t) { t = t.ReplaceDB(other); });
  return q;
}

lib::Error Query::Transaction(const std::function<lib::Error(Query& tx)>& fn) const {
  return TransactionWithContext(lib::Context(), fn);
}

lib::Error Query::TransactionWithContext(const lib::Context& ctx,
                                         const std::function<lib::Error(Query& tx)>& fn) const {
  if (!db) return lib::NewError("query root has no database handle");
  return db->Transaction(ctx, [&](lib::pg::Executor& tx) {
    Query bound = ReplaceDB(&tx);
    return fn(bound);
  });
}

}  // namespace data::query
