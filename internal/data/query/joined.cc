// The joined views of cards and common credentials with their live assignment rows.
#include "internal/data/query/user_asset.h"
#include "internal/data/query/user_asset_common.h"
#include "internal/data/query/user_asset_nfc.h"

namespace data::query {

namespace {

// Every column of the table's own schema, qualified by the table, then the
// extra ones: one select expression, built once per view (every card read
// starts from it, and naming a column takes a process-wide lock).
template <class R>
Expr ColumnList(const Schema<R>& s, std::vector<Expr> extra) {
  Expr list;
  for (const auto& c : s.info.columns) {
    if (!list.sql.empty()) list.sql += ", ";
    list.sql += Field(s.info.name, c.name).Qualified();
  }
  for (const auto& e : extra) list.sql += ", " + e.sql;
  return list;
}

}  // namespace

Do<model::UserAssetNfcData> UserAssetNfcDataDo(lib::pg::Executor* db) {
  static const userAssetNFC nfc;
  static const userAsset ua;
  static const Expr cols = ColumnList(*model::UserAssetNFC::Schema(),
                                      {Expr{ua.UserID.Qualified(), {}}, Expr{ua.UserType.Qualified(), {}},
                                       Expr{ua.Metadata.Qualified(), {}}});
  static const Expr on = And({ua.AssetId.EqCol(nfc.UniqueId), ua.DeletedAt.IsNull()});
  return Do<model::UserAssetNfcData>(model::UserAssetNfcData::Schema(), db)
      .Select(std::vector<Expr>{cols})
      .LeftJoin(model::UserAsset::TableName(), on);
}

Do<model::UserAssetCommonData> UserAssetCommonDataDo(lib::pg::Executor* db) {
  static const userAssetCommon common;
  static const userAsset ua;
  static const Expr cols =
      ColumnList(*model::UserAssetCommon::Schema(), {Expr{ua.UserID.Qualified(), {}}, Expr{ua.UserType.Qualified(), {}},
                                                     ua.UniqueID.As("user_asset_unique_id"),
                                                     ua.Metadata.As("user_asset_metadata")});
  static const Expr on = And({ua.AssetId.EqCol(common.UniqueID), ua.DeletedAt.IsNull()});
  return Do<model::UserAssetCommonData>(model::UserAssetCommonData::Schema(), db)
      .Select(std::vector<Expr>{cols})
      .LeftJoin(model::UserAsset::TableName(), on);
}

}  // namespace data::query
